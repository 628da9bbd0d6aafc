// The look for files in use: which of the files that the swap and the deletions will change another
// program holds, who holds them, and the box that names them before anything changes.
#pragma once

#include "engine/manifest.h"
#include "engine/update_run.h"
#include "platform/win.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A file that the swap or the deletions will rename, replace or delete. For a backup or a file
// listed for deletion a loaded program (a mapped DLL) counts as in use: it can be renamed but not
// deleted. An installed file to be replaced is moved aside when loaded, so that does not count.
struct FileToChange {
  std::wstring path;
  bool loadedProgramCounts = false;
};
struct FileInUse {
  size_t index;  // in the files looked at
  DWORD error;   // a sharing or lock violation, or access denied for a loaded program
};
// What the probe of one file found.
enum class ProbeFound {
  Free,
  Held,              // `error`: a sharing or lock violation, or access denied for a loaded program
  ReadOnlyNotKnown,  // read-only, and the system refuses the mark that ignores the attribute
  NotProbed,         // no second name could be made (`error`): the mark was not risked
};
struct Probe {
  ProbeFound found = ProbeFound::Free;
  DWORD error = 0;
};
// The files that another program holds so that they cannot be changed now: each is opened for
// deletion, sharing everything, without following a reparse point, and for a loaded program also
// marked for deletion and unmarked at once, while a second name (a hard link, <file>.update-probe)
// keeps the file should the mark stay: that name is removed after the probe, or takes the file's
// name back when the mark could not be cleared. Where the system cannot remove a name of a loaded
// program, that name stays until the file's next probe, which uses it again; a file of that name
// that is not a name of the probed one is left, and the probed file is not known to be free. Passing locks are waited out as
// WithLockRetries does, for all the held files together, unless `waitForPassingLocks` is false:
// each file is then probed once. The files whose use cannot be told (read-only where the system
// has no mark that ignores the attribute, or no second name) go to `notKnown`, not counted held.
// Changes nothing.
std::vector<FileInUse> FilesInUse(const std::vector<FileToChange>& files, bool waitForPassingLocks = true,
                                  std::vector<FileInUse>* notKnown = nullptr);
// Asked before the mark of a probe is cleared: a non-zero error fails the clearing as the system
// would (a network redirector, a filter driver); 0 lets it run. Empty restores the system's.
using ProbeClearingRefusal = std::function<DWORD(const std::wstring& path)>;
void SetProbeClearingRefusalForTesting(ProbeClearingRefusal refusal);

class FileExchange;

// The look for files in use, right before the cancel window ends: every installed file and backup
// that the swap will change and every file listed for deletion. Files held by other programs are
// logged, the first kFilesInUseShown each with its holders and the others with one line for the
// holders of all of them, and named in one box; "Recommencer" looks again (the box comes back
// while any is held), "Continuer" goes on with those files marked for a look at their turn, and
// "Annuler" stops the run as a close request does (RunStopped), before any change. Nothing is
// logged or asked when no file is held. With `continueGiven` (the user answered "Continuer" to an
// earlier box of this run) no box is shown: the files held are marked as after "Continuer".
// While a box is open other programs may write the installation: the caller prepares again
// after any box.
enum class LookEnd {
  NothingAsked,     // no box was shown
  FreeAfterTheBox,  // a box was shown, and "Recommencer" ended with nothing held
  Continued,        // a box was shown, and the user chose "Continuer"
};
// The files listed for deletion that the look left held when the user went on, by their path in
// upper case, with the programs that held them: each is tried once at its deletion, without waiting
// again, and its failure names them without asking the Restart Manager again.
using DeletionsInUse = std::map<std::wstring, std::vector<std::wstring>>;
LookEnd LookForFilesInUse(UpdateRun& run, std::vector<FileExchange>& exchanges, const InstallList& deletions,
                          bool continueGiven = false, DeletionsInUse* deletionsInUse = nullptr);

// The text of the files-in-use box: the sentence, each file with its holders ("programme inconnu"
// when none can be named), cut after kFilesInUseShown files with the count of the others, and what
// each button does.
inline constexpr size_t kFilesInUseShown = 15;
std::wstring FilesInUseBoxText(const std::vector<std::pair<std::wstring, std::vector<std::wstring>>>& filesAndHolders);
