// The delta decoder of a build without zstd, which the delta body's frames
// need: the Windows build, since Debian has no zstd for mingw-w64. A delta
// body is refused as a patch data file that this program cannot apply, so
// the patching phase fails before any target is changed.
#include "messages/messages.h"
#include "patchdata/delta.h"
#include "platform/console.h"

DeltaResult decodeDelta(DeltaJob*) { return DeltaResult::kDamaged; }

bool writeDeltaBody(DeltaJob* job) {
  consolePrintf(MSG_NOT_PATCH_FILE, job->patchName);
  return false;
}
