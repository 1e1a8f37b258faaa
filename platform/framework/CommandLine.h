#pragma once
// The command-line walk: each parameter after the program name is handed to ParseParam in
// order. A parameter that starts with '-' or '/' is a flag, passed without that character.

#include <string>

class CCommandLineInfo {
  public:
    CCommandLineInfo() = default;
    virtual const char* GetRuntimeClassName() const { return "CCommandLineInfo"; }
    virtual ~CCommandLineInfo() = default;
    virtual void Serialize() {}
    virtual void ParseParam(const char* param, bool flag, bool last);
    virtual void ParseParam(const char16_t* param, bool flag, bool last);

    // What the base records; nothing in the program reads it.
    std::u16string m_lastParam;
};

// Converts each UTF-8 argument to UTF-16 (invalid bytes become U+FFFD) and walks them.
void ParseCommandLine(CCommandLineInfo& info, int argc, const char* const* argv);
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);
