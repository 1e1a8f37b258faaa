#pragma once
// The control channel's text commands: a table from a command's first word to the handler that
// a component registered for it. The handset window registers "link"; another word is added
// the same way (RegisterTextCommand on the session), with nothing to change here.
//
// A handler gets what follows the first word (leading blanks removed) and answers with what it
// did or why it would not; Run turns that into the answer the client reads: "ok", "ok TEXT" or
// "error: TEXT", one line, at most platform::kMaxTextBytes. Handlers run on the user-interface
// thread and must not wait there for long: for nothing that another thread or a peer does.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace control {

struct TextAnswer {
    bool ok = true;
    std::string text;
};
using TextHandler = std::function<TextAnswer(std::string_view arguments)>;

class TextCommandTable {
  public:
    // False, and nothing changes, when word is empty, holds a blank or is taken.
    bool Register(const std::string& word, TextHandler handler);
    // The answer to one command as the client receives it.
    std::string Run(std::string_view command) const;

  private:
    std::map<std::string, TextHandler, std::less<>> m_handlers;
};

}  // namespace control
