// Every text the upgrade program prints, in one place. Texts are code page
// 437; "%s" is filled with a name exactly as held in the data.
#pragma once

// Main flow and frame.
#define MSG_PATCH_FAILED "\aPatch failed."
#define MSG_PATCH_FAILED_LINE "\aPatch failed.\n"
#define MSG_PRESENCE_FAILED "\a\nPatch failed.\n"
#define MSG_USAGE_HINT                                                          \
  "\nPlease make sure that you uncompressed this patch in the directory in which\n" \
  "you installed %s v.%s, then run %s from this directory.\n"
#define MSG_BANNER "Patch upgrade #%s-%s-%s (v.1.02)"
#define MSG_BANNER_GAP "                "  // 16 blanks
// The publisher notice is fixed text of exactly 28 characters.
#define MSG_PUBLISHER_NOTICE "Copyright 2026 upkit project"
#define MSG_TITLE "%s v.%s to v.%s"
#define MSG_LOCKED "Another upgrade is running in this directory\n"
// Standard error, beside a text above: a name, then why the system failed
// on it; and each name when there is more than one description file.
#define MSG_REASON "upgrade: %s: %s\n"
#define MSG_ONE_OF_SEVERAL_PDF "upgrade: %s: one of %zu .PDF files in this directory\n"
// Standard error: an option the program does not know.
#define MSG_UNKNOWN_OPTION "upgrade: unknown option %s (see upgrade --help)\n"

// Loader.
#define MSG_NO_PDF "Could not find a .PDF file\n"
#define MSG_CANT_OPEN_PDF "Can't open %s for input\n"
#define MSG_ERROR_READING "Error reading %s\n"
#define MSG_NO_SPACE "You need at least %ld bytes free disk space to apply this patch.\n"
#define MSG_NO_MEMORY_LIST "Not enough memory to allocate file list\n"
#define MSG_SECOND_PDF "There is more than one .PDF file in this directory\n"
#define MSG_INVALID_NAME "Invalid file name %s in %s\n"
#define MSG_CONFLICTING_NAME "Conflicting file name %s in %s\n"

// Verification and patching.
#define MSG_VERIFYING "Verifying %s's finger print:"
#define MSG_VALID "%s is valid.\n\n"
#define MSG_CANT_OPEN_INPUT "Could not open %s for input\n"
#define MSG_CANT_OPEN_OUTPUT "Could not open %s for output\n"
#define MSG_NOT_PATCH_FILE "%s is not a valid patch file\n"
#define MSG_WRONG_SIZE "%s is not of the expected size.\n"
#define MSG_MISMATCH_INDEX "Finger print mismatch on index #%d\n"
#define MSG_NOT_OLD_VERSION "Your current %s is either not v.%s or damaged\n"
#define MSG_PATCHING "Patching %s:"
#define MSG_PATCHED "%s successfully patched.\n\n"
#define MSG_NO_MEMORY_BUFFER "Not enough memory to allocate file buffer\n"
#define MSG_UNEXPECTED_EOF "Unexpected EOF in %s\n"
#define MSG_DISK_FULL "Disk full writing %s\n"
#define MSG_COULD_NOT_PATCH "\nCould not successfully patch %s\n\n"
#define MSG_PROGRESS_DOT "."
// An ending signal before the commit; it ends the line that may be open.
#define MSG_INTERRUPTED "\nUpgrade interrupted: no installed file was changed.\n"

// Commit.
#define MSG_DELETING "Deleting patch files.\n"
#define MSG_ENJOY "\nEnjoy %s v.%s!\n\n"
#define MSG_COULD_NOT_REPLACE "Could not replace %s with %s\n"
#define MSG_INCOMPLETE "\a\nUpgrade incomplete.\n"
#define MSG_JOURNAL_NOT_WRITTEN "Could not write the upgrade journal %s\n"
#define MSG_DIRECTORY_NOT_FLUSHED "Could not flush the directory's changes to the disk\n"

// Finishing a commit that was interrupted, from its journal.
#define MSG_SECOND_JNL "There is more than one .JNL file in this directory\n"
#define MSG_JOURNAL_DAMAGED "The upgrade journal %s is damaged\n"
#define MSG_RESUMING "Completing an interrupted upgrade.\n"
#define MSG_JOURNAL_OTHER_UPGRADE "The upgrade journal %s is not of the upgrade in %s\n"
#define MSG_RESUME_OUTPUT_MISSING "%s is not the new version, and its new file %s is missing\n"
#define MSG_RESUME_OUTPUT_DAMAGED "%s is not the new version, and its new file %s is damaged\n"

// The checksum file and the checks made with it.
#define MSG_SUM_UNREADABLE "Could not read the checksum file %s\n"
#define MSG_SUM_NOT_SUM_FILE "%s is not a checksum file of this program\n"
#define MSG_SUM_DAMAGED_LINE "Line %d of %s is damaged\n"
#define MSG_SUM_TWICE "%s holds two checksums of the same kind for %s\n"
#define MSG_SUM_UNKNOWN_NAME "%s holds a checksum for %s, which %s does not upgrade\n"
#define MSG_SUM_MISSING "%s lacks a checksum for %s\n"
#define MSG_NEW_SUM_MISMATCH "The new %s does not match its checksum\n"
#define MSG_ALREADY_NEW "%s is already at v.%s.\n\n"
#define MSG_ALL_ALREADY_NEW "Every file is already at v.%s: there is nothing to upgrade.\n"
#define MSG_CHECK_READY "%s is ready to be upgraded.\n\n"
#define MSG_CHECK_DAMAGED "%s is damaged or not v.%s.\n\n"
#define MSG_CHECK_CAN_APPLY "The upgrade can be applied.\n"
#define MSG_CHECK_CANNOT_APPLY "\aThe upgrade cannot be applied.\n"
#define MSG_CHECK_RESUMABLE "An interrupted upgrade is waiting: run the program to complete it.\n"

// Bug-fix list viewer.
#define MSG_OFFER "Press <Enter> to see the list of bug fixes or <ESC> to quit."
#define MSG_MORE "Press any key or <ESC> to exit..."
#define MSG_END "Press any key to exit..."
