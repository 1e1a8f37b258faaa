#pragma once
// The words of the `link` command that the control channel carries as text (quibb-ctl link
// ..., Handset.link in Python), acted on through the link's own operations:
//
//   set CONDITIONS   applies CONDITIONS (LinkConditions.h) on top of the current ones; several
//                    words are read as one list ("set delay=80ms jitter=20ms")
//   show             the conditions, as `set off,TEXT` reads them back, then "; connected" or
//                    "; not connected", the coverage and a stall still running, each after "; "
//   stall MS         nothing flows either way for MS; the connection stays up
//   drop             the connection ends as a lost link does; the supervisor's pause follows
//   reset            the same with a reset (RST)
//   roam MS          the connection drops and no attempt succeeds for MS
//   down, up         out of coverage until up
// MS is a time of 1 to kMaxLinkEventMs ms, as 500, 500ms or 1.5s.

#include <cstdint>
#include <string>
#include <string_view>

class CVelkSocketKeyDisp;

inline constexpr uint32_t kMaxLinkEventMs = 600000;

struct LinkCommandResult {
    bool ok = true;
    std::string text;  // what was done or shown; why not, when !ok
};

// arguments: what follows the word "link". Never waits for the worker, the socket or the
// gateway.
LinkCommandResult RunLinkCommand(CVelkSocketKeyDisp& link, std::string_view arguments);

// What `show` answers.
std::string DescribeLinkState(const CVelkSocketKeyDisp& link);
