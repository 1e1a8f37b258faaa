#pragma once
// Fixed values of the gateway link, its supervisor and the keep-alive period.

#include <cstdint>

inline constexpr uint16_t kGatewayPort = 2502;
// Where the demo gateway listens; the default when no usable default address is given.
inline constexpr const char* kBuiltInGateway = "127.0.0.1";

// Name of the configuration value with the comma-separated list of gateways; read into at most
// kGatewayValueSize bytes, terminator included.
inline constexpr const char* kGatewayValueName = "FoundQuibbBoxes";
inline constexpr uint32_t kGatewayValueSize = 50;

inline constexpr uint32_t kKeepAlivePeriodMs = 480000;
// Between the end of one connection's Run and the next Run.
inline constexpr uint32_t kSupervisorPauseMs = 3000;
// At the end of Run, after the sink heard OnLinkClosed.
inline constexpr uint32_t kLinkEndPauseMs = 500;
// Between refused connection attempts, so that an unreachable gateway costs no CPU.
inline constexpr uint32_t kRefusedAttemptPauseMs = 200;
// A gateway that takes none of the bytes waiting for it this long is taken for gone.
inline constexpr uint32_t kSendStallMs = 5000;

// The longest batch of received frames while the gateway's bytes keep coming: a steady stream
// still reaches the screen about 200 times a second.
inline constexpr uint32_t kReadBatchMaxMs = 5;
