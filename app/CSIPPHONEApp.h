#pragma once
// The process: single instance, platform start, command line, the window's modal run, and the
// shutdown in a fixed order.

#include <string>

#include "app/ProgramOptions.h"

class CSIPPHONEApp {
  public:
    CSIPPHONEApp() = default;
    virtual ~CSIPPHONEApp() = default;

    // Everything the program does happens in here. It returns false on every path, as the
    // framework then starts no message loop of its own; the process exits with ExitCode().
    virtual bool InitInstance();

    // The command line as ParseProgramOptions read it; the program's name comes from its path.
    void SetCommandLine(const ProgramOptions& options);
    // Reads argv with ParseProgramOptions first.
    void SetCommandLine(int argc, const char* const* argv);
    int ExitCode() const { return m_exitCode; }
    // The program file's base name, used as message-box caption.
    const std::string& AppName() const { return m_appName; }

  private:
    ProgramOptions m_options;
    std::string m_appName = "quibb-mini";
    int m_exitCode = 0;
};

// The usage text of --help.
const char* UsageText();
