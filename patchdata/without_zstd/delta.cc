// The delta decoder of a build without zstd, which the delta body's frames
// need: a Windows build that could not have zstd's source (Debian has no
// zstd for mingw-w64; see cmake/zstd_decoder.cmake). A delta body is
// refused as a patch data file that this program cannot apply, so the
// patching phase fails before any target is changed. Such a program lacks
// the decoder's mark (kDeltaReaderMark), so mkupgrade makes it no delta.
#include "messages/messages.h"
#include "patchdata/delta.h"
#include "platform/console.h"

DeltaResult decodeDelta(DeltaJob*) { return DeltaResult::kDamaged; }

bool writeDeltaBody(DeltaJob* job) {
  consolePrintf(MSG_NOT_PATCH_FILE, job->patchName);
  return false;
}
