#include "app/CFrontendCmdLine.h"

#include <cstdlib>
#include <string>

namespace {

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

}  // namespace

double DecimalPrefixToDouble(const char16_t* text) {
    const char16_t* p = text;
    while (IsSpace(*p)) {
        ++p;
    }
    // Only accepted characters are copied, which keeps strtod's wider grammar out: "0x10" stops at
    // the x and gives 0.
    std::string number;
    if (*p == u'+' || *p == u'-') {
        number += static_cast<char>(*p++);
    }
    bool digits = false;
    while (IsDigit(*p)) {
        number += static_cast<char>(*p++);
        digits = true;
    }
    if (*p == u'.') {
        number += '.';
        ++p;
        while (IsDigit(*p)) {
            number += static_cast<char>(*p++);
            digits = true;
        }
    }
    if (!digits) {
        return 0.0;
    }
    if (*p == u'e' || *p == u'E') {
        // Looks ahead on q, since an exponent counts only with a digit after it: "1.5e1" gives 15,
        // "1.5e+" gives 1.5.
        const char16_t* q = p + 1;
        std::string exponent = "e";
        if (*q == u'+' || *q == u'-') {
            exponent += static_cast<char>(*q++);
        }
        if (IsDigit(*q)) {
            while (IsDigit(*q)) {
                exponent += static_cast<char>(*q++);
            }
            number += exponent;
        }
    }
    // The program never changes its locale, so strtod reads "." as the decimal point.
    return std::strtod(number.c_str(), nullptr);
}

bool CFrontendCmdLine::IsScaleFlag(const char16_t* flagText) {
    std::u16string lower(flagText);
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return lower == u"d";
}

void CFrontendCmdLine::ParseParam(const char16_t* param, bool flag, bool last) {
    if (flag) {
        if (IsScaleFlag(param)) {
            m_scaleArmed = 1;
        }
    } else if (m_scaleArmed != 0) {
        m_scale = DecimalPrefixToDouble(param);
        m_scaleText = param;
    }
    CCommandLineInfo::ParseParam(param, flag, last);
}

double CFrontendCmdLine::GetScale() {
    return m_scale;
}
