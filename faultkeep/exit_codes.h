// faultkeep's exit codes. Each kind of failure has its own, so that whoever reads a crash report's
// log can tell from the number alone why no dump was written.
#pragma once

namespace faultkeep {

enum class ExitCode : int {
    kSuccess = 0,         // the dump is written and its path printed; or --help
    kUsage = 1,           // no arguments: the usage text is printed on standard error
    kArgumentCount = 2,   // arguments missing or extra
    kWrongOption = 3,     // an option other than the one its position requires
    kBadNumber = 4,       // a number without 0x, not hex, or too big for its field
    kBadName = 5,         // a product tag that is no plain name; an empty dump directory or one
                          // with a control character
    kNoProcess = 6,       // the process does not exist or cannot be opened
    kNoEvent = 7,         // the completion event cannot be duplicated from that process, or
                          // signalling it failed (a dump written is kept and its path printed)
    kNoDirectory = 8,     // the dump directory cannot be created
    kDumpFailed = 9,      // the crash cannot be read from the process, or the temporary dump
                          // file cannot be created, written, checked whole and true to the crash,
                          // or flushed; nothing is left behind
    kNoFinalName = 10,    // the written dump cannot be given its final name; when the file stayed
                          // busy, it is kept under its temporary name, which the message gives
    kNotTheCrashed = 11,  // the process was started after faultkeep and has no thread of the
                          // crashing thread's id: its id is a new process's, not the crashed
                          // one's, which is gone; it is left alone
    kBadSettings = 12,    // --upload: faultkeep.ini beside faultkeep does not read as settings
    kQueueBusy = 13,      // --upload: another faultkeep held the upload queue too long
};

}  // namespace faultkeep
