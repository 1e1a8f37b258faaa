#pragma once
// A window that keeps the audio devices' notices in the order they reach it.

#include <vector>

#include "platform/framework/Audio.h"
#include "platform/framework/Wnd.h"

namespace testsupport {

struct Notice {
    UINT message;
    WPARAM wParam;
    const WAVEHDR* header;
};

class NoticeWindow : public CDialog {
  public:
    explicit NoticeWindow(const DialogTemplate* dialogTemplate)
        : CDialog(dialogTemplate, nullptr) {}
    std::vector<Notice> notices;

  protected:
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (message == MM_WOM_DONE || message == MM_WIM_DATA) {
            notices.push_back({message, wParam, reinterpret_cast<const WAVEHDR*>(lParam)});
            result = 0;
            return true;
        }
        return CDialog::OnWndMsg(message, wParam, lParam, result);
    }
};

}  // namespace testsupport
