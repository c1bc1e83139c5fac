// Temporary files that live only as long as the run that made them, and
// the record that tells them from every other program's files.
//
// The temporary folder is shared with every other program, and a name
// pattern proves nothing: another program may well keep a "client-2024.zip"
// there. So each temporary file this program makes is recorded first, as an
// empty file of the same name in the app directory's record folder
// (<appDir>/Temporary), and only then created, exclusively; the run holds
// the record from before the file exists until the file is gone. A sweep
// takes only recorded names whose record nobody holds (their run has died):
// it removes the temporary file, then the record. A file of another program
// is never recorded, so never touched, whatever its name.
//
// Each record is a file of its own, made and removed by its run alone, so
// runs side by side never write one record together. The hold is the file
// layer's (POSIX an flock, Windows an open that shares only delete), let go
// by the system when its holder dies. A record of a run killed before its
// file was made names no file: the sweep just removes it.
//
// The run removes its temporary files on every way out it controls: when
// done with one, and at the end of the process (Cancel, the window closed)
// for any still there. A file held "kept" (a download the next run
// continues, in the app directory) is held the same way but outlives the
// process; reading and letting others read, so it can still be extracted.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/file.h"

namespace quastel::heldfiles {

// A new temporary archive "client-<random>.zip" in the system's temporary
// folder, recorded in `appDir` before it is made and held until remove().
// Every temporary file of the program is made here.
Result<files::File> createTemporaryArchive(const std::filesystem::path& appDir,
                                           const files::FileOptions& options = {});
// Holds `path`, a file this process made, against other runs' clean-ups,
// but the file outlives the run: removeAll()
// leaves it, and release() ends the hold and keeps the file (a download
// that the next run continues).
Status holdKept(const std::filesystem::path& path);
void release(const std::filesystem::path& path);
// Ends the hold, kept or not, and removes the file (a missing file is fine).
void remove(const std::filesystem::path& path);
// A folder this process is filling for a while (the extraction's staging
// folder while the download goes on), removed by removeAll() unless
// released first; it is not held against others. `undo`, when given, runs
// in removeAll() first and must be quick (the UI thread ends the process
// with it): it puts back what the folder took from elsewhere (a delta
// update's moved files), and when it answers false the folder stays for a
// later run to finish that.
void keepFolder(const std::filesystem::path& dir, std::function<bool()> undo = {});
void releaseFolder(const std::filesystem::path& dir);
// Removes every file still held and every folder kept; for the end of the
// process.
void removeAll();
// Removes every temporary archive recorded in `appDir` whose run has died,
// and its record. Only names of the archives' pattern are taken.
void sweepTemporary(const std::filesystem::path& appDir);
// The record folder: <appDir>/Temporary.
std::filesystem::path recordDir(const std::filesystem::path& appDir);

}  // namespace quastel::heldfiles
