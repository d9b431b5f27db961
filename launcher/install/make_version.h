// The one way a version of the game is made, whatever the occasion: a first
// install, an update, a repair, a switch back to a kept version. A version
// is put together from seeds (files already on the disk: the installed
// versions, the version's own folder, its staging folder) and stores (the
// build's chunk store; its archive as the last resort), every byte checked
// against the build's index, or against the record of the archive it was
// unpacked from, before it is used.
#pragma once

#include "launcher/base/error.h"
#include "launcher/install/data_folder.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// Makes versions/<v> the build: its files and links exactly, and whatever
// else the folder held for the player (mods, saves, settings). Then current
// names it, its record says what it was made from, and older versions are
// pruned. Only for the holder of the data folder's lock.
//
// - A versions/<v> whose record says it came from this very build is
//   checked where it is: only what differs is written (a switch back to an
//   intact kept version fetches and copies nothing).
// - Otherwise the build is made in the staging folder, going on with what
//   a stopped run left there, and renamed into place; the files of an
//   installed versions/<v> that the build doesn't name move with it. A
//   folder of unknown origin (no record, not current) is replaced whole.
//
// The chunk store is tried first when the build has an index; a failure of
// its own (a status, a damaged chunk, a bad index) falls back to the
// archive, a lost connection ends it with the staging folder kept for the
// next start. Any failure leaves current and the version it names as they
// were, but for the chunks put right in a damaged one.
Result<> makeVersion(System& sys, const DataFolder& folder, const VersionName& v, const Build& build,
                     Progress& progress);

}  // namespace quillhaven
