#pragma once
// A thin IPv4 TCP layer over the system's sockets.
//
// Shutdown() may be called from any thread while another thread is blocked in Connect, Receive,
// Send or Accept on the same object: the blocked call then returns failure at once, and every
// later call fails too. The descriptor itself is closed only by the destructor, so a thread
// holding a reference can never reach a descriptor number that was reused for another file.
// Writes never raise SIGPIPE.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The parser's result for a text that is no address; also the value of 255.255.255.255.
inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// Dotted IPv4 text to an address in network byte order, with the rules of the classic inet_addr:
// one to four parts, each decimal, octal (leading 0) or hex (0x); kNoAddress when not an address.
uint32_t ParseIPv4Address(const char* text);

// An address in network byte order from its four parts, a.b.c.d.
uint32_t IPv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// For addresses a person types: the plain four-part dotted form only ("10.0.0.2"). The older
// shorthands (fewer parts, octal, hex, leading zeros) would let "127.1" or "0x7f.1" name an
// address nobody meant. False, address untouched, for anything else.
bool ParseDottedIPv4(const std::string& text, uint32_t& address);
// A decimal port of 1 to 65535 without leading zeros ("080" could be read as octal, so it is
// refused rather than guessed). False, port untouched, for anything else.
bool ParsePort(const std::string& text, uint16_t& port);

// What an address typed on a command line is for. A gateway to dial must name one host; a
// place to listen may also be 0.0.0.0 (every interface of this machine).
enum class EndpointUse { kDial, kListen };

// Why ParseEndpoint refused a text.
enum class EndpointProblem {
    kNone,
    kNotAnAddress,  // not four dotted decimal parts of 0 to 255
    kIPv6,          // looks like an IPv6 address, which the link does not speak
    kNotAPort,      // the part after ':' is no port of 1 to 65535
    kNotAHost,      // a well-formed address that names no single host for this use
};

// "a.b.c.d" or "a.b.c.d:port", with the rules of ParseDottedIPv4 and ParsePort; the port is
// left as given when the text has none. Refused for dialling: 0.0.0.0, 255.255.255.255 and
// multicast (224.0.0.0 to 239.255.255.255), none of which a TCP connection can reach; for
// listening, the last two. A place to listen may also give port 0 (":0"), a free port the system
// picks; a gateway to dial may not. Outputs untouched unless the result is kNone.
EndpointProblem ParseEndpoint(const std::string& text, EndpointUse use, uint32_t& address,
                              uint16_t& port);

// At most kQuoteLimit characters of a text a user gave, for an error line, with "..." when it was
// cut, so that a huge value cannot flood a terminal or a log.
inline constexpr std::size_t kQuoteLimit = 64;
std::string QuoteForError(const std::string& text);

// One piece of a gathered write.
struct ConstBuffer {
    const void* data = nullptr;
    std::size_t size = 0;
};

// Ready bits of TcpSocket::WaitIo.
inline constexpr int kIoReadable = 1;
inline constexpr int kIoWritable = 2;
// ReceiveNow's result when no byte has arrived yet.
inline constexpr int32_t kNothingYet = -2;

class TcpSocket {
  public:
    // A new unconnected stream socket; null when the system has none to give.
    static std::shared_ptr<TcpSocket> Create();

    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // 0 once connected; -1 when refused, unreachable, past timeoutMs (negative: no limit) or
    // ended by Shutdown.
    int32_t Connect(uint32_t address, uint16_t port, int32_t timeoutMs = -1);

    // Blocks until every byte is written. False on any failure; then an unknown part was sent.
    bool SendAll(const void* data, std::size_t count);

    // Blocks until data arrives. Bytes read (> 0), 0 at the end of the stream or after Shutdown,
    // -1 on an error.
    int32_t Receive(void* buffer, std::size_t count);

    // True when Receive would return at once; false when timeoutMs passed first.
    bool WaitReadable(int32_t timeoutMs);

    // The calls below never wait for the peer.
    // Writes what the system takes now of the parts, in order: the bytes written (0 when it
    // takes none), -1 on failure or after Shutdown.
    int64_t SendNow(const ConstBuffer* parts, std::size_t partCount);
    // As Receive, but kNothingYet at once when no byte is there.
    int32_t ReceiveNow(void* buffer, std::size_t count);
    // Waits until the socket is readable (unless wantRead is false), writable (when wantWrite),
    // Kick was called or timeoutMs (negative: no limit) passed. With neither wanted the socket
    // itself is not watched at all, so an error or hang-up on it does not end the wait. The
    // ready bits, 0 after a kick or the timeout, -1 after Shutdown or on an error.
    int WaitIo(bool wantWrite, int32_t timeoutMs, bool wantRead = true);
    // Any thread: ends the current or next WaitIo early, so its caller looks again.
    void Kick();
    // The socket's own address and port (network byte order, host order); false when unbound.
    bool LocalEndpoint(uint32_t& address, uint16_t& port) const;

    void Shutdown();
    // As Shutdown, but the peer sees the connection reset (RST, SO_LINGER 0) rather than its
    // end, and nothing still unsent goes out.
    void Reset();
    bool IsShutDown() const { return m_shutDown.load(std::memory_order_acquire); }

  private:
    friend class TcpListener;
    TcpSocket(int fd, int wakeFd, int kickFd);
    static std::shared_ptr<TcpSocket> Adopt(int fd);

    const int m_fd;
    // Readable once Shutdown was called; polled beside m_fd where a call has to wait.
    const int m_wakeFd;
    // Readable after Kick until WaitIo consumes it.
    const int m_kickFd;
    std::atomic<bool> m_shutDown{false};
};

class TcpListener {
  public:
    // Listens on address:port with SO_REUSEADDR; null when that fails.
    static std::unique_ptr<TcpListener> Listen(uint32_t address, uint16_t port, int32_t backlog);

    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // The next connection; null after timeoutMs (negative: no limit), after Shutdown or on error.
    std::shared_ptr<TcpSocket> Accept(int32_t timeoutMs);

    void Shutdown();

    // The port it listens on (the one the system picked for port 0); 0 when it cannot be told.
    uint16_t LocalPort() const;

  private:
    TcpListener(int fd, int wakeFd);

    const int m_fd;
    const int m_wakeFd;
    std::atomic<bool> m_shutDown{false};
};

}  // namespace platform
