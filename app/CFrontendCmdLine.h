#pragma once
// The scale option: "-d <factor>" or "/d <factor>" (in any case) sets the window's scale. The
// command line's parser (ProgramOptions) walks into it what the program's long options leave.

#include <cstdint>
#include <string>

#include "platform/framework/CommandLine.h"

class CFrontendCmdLine : public CCommandLineInfo {
  public:
    CFrontendCmdLine() = default;
    ~CFrontendCmdLine() override = default;

    using CCommandLineInfo::ParseParam;
    void ParseParam(const char16_t* param, bool flag, bool last) override;
    virtual double GetScale();
    // The parameter the factor was read from; empty while it is the default.
    const std::u16string& ScaleText() const { return m_scaleText; }
    // Whether the scale option has been seen, so that the next parameter that is not a flag
    // replaces the factor.
    bool ScaleArmed() const { return m_scaleArmed != 0; }
    // Whether a flag's text (after its '-' or '/') is the scale option: "d" in any case.
    static bool IsScaleFlag(const char16_t* flagText);

  private:
    double m_scale = 1.0;
    // Once the flag has been seen every later non-flag parameter replaces the factor.
    int32_t m_scaleArmed = 0;
    std::u16string m_scaleText;
};

// The decimal text-to-double conversion the option uses: leading white space, then the longest
// prefix of sign, digits, decimal point and exponent; 0.0 when there is none. No hexadecimal,
// no "inf" or "nan".
double DecimalPrefixToDouble(const char16_t* text);
