#pragma once
// The words of the `record` command that the control channel carries as text (quibb-ctl record
// ..., Handset.record_start in Python), acted on through the recorder's own operations:
//
//   start [scale=N] [limit=SECONDS] FILE   records into FILE (the rest of the text, spaces
//                                          allowed), as --record FILE would
//   stop                                   ends the running recording; its file is finished
//   show                                   "recording" or "not recording"
//
// Start and stop never wait for the encoder, so the window never waits on a recording.

#include <string>
#include <string_view>

#include "record/Recorder.h"

struct RecordCommandResult {
    bool ok = true;
    std::string text;  // what was done or shown; why not, when !ok
};

// arguments: what follows the word "record". defaults: what a start takes unless it says
// otherwise (the trace's origin, so that its tags name the trace's seconds).
RecordCommandResult RunRecordCommand(record::Recorder& recorder, std::string_view arguments,
                                     const record::RecordOptions& defaults);
