#pragma once
// The ready file of `--ready-file FILE`: one line of JSON that says this simulator runs and how
// to reach it, for a health check or a test farm that waits for its simulators.
//
//   {"pid":123,"version":"0.1.0","control_dir":"/run/h1/7562DE6C-...","gateway_address":
//    "127.0.0.2","gateway_port":2502,"state":"connected"}
//
// The file appears with the link's first attempt, after the control channel is open, and is
// written again on each change of the connection's state: "connecting" (attempting, also while
// refused), "connected", "disconnected" (the connection ended; the next attempt is waited for);
// and "keys_open" turns true once the connected gateway's first display data has come, from
// when keys reach it, until the connection ends.
// Each record goes to FILE.tmp first and is then renamed over FILE, so a reader finds a whole
// record or the one before. The file is removed when the object goes.
//
// It stands in front of another observer (the status lines, trace and capture) and hands it
// every call unchanged.

#include <cstdint>
#include <string>

#include "link/LinkObserver.h"

class ReadyFile final : public ILinkObserver {
  public:
    struct Identity {
        uint64_t pid = 0;
        std::string version;
        std::string controlDir;
    };

    // next may be null.
    ReadyFile(std::string path, Identity identity, ILinkObserver* next);
    ~ReadyFile() override;
    ReadyFile(const ReadyFile&) = delete;
    ReadyFile& operator=(const ReadyFile&) = delete;

    // False with a one-line reason when the file cannot be written where it is to go; nothing
    // is left behind either way.
    bool CheckWritable(std::string& error) const;

    // Worker thread: the connection's first display data has let keys through.
    void OnKeysOpen();

    // Worker thread, as the link reports.
    void OnLinkEvent(const LinkEventInfo& info) override;
    void OnLinkFrame(bool sent, const uint8_t* head, std::size_t headSize, const uint8_t* body,
                     std::size_t bodySize) override;
    void OnLinkRefused(const uint8_t* bytes, std::size_t size) override;

    // The record for a state; the address in network byte order.
    static std::string Record(const Identity& identity, const char* state, uint32_t address,
                              uint16_t port, bool keysOpen = false);
    // How many records were written, for tests.
    int Writes() const { return m_writes; }

  private:
    bool Write(const std::string& record) const;

    const std::string m_path;
    const std::string m_tempPath;
    const Identity m_identity;
    ILinkObserver* const m_next;

    // Worker thread only.
    const char* m_state = nullptr;
    uint32_t m_address = 0;
    uint16_t m_port = 0;
    bool m_keysOpen = false;
    int m_writes = 0;
};
