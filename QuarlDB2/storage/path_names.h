// Path names as the storage builds them: joining a folder and a name, the
// folder part of a path, a folder in one normal form.  Linux paths: "/"
// separates components.  Nothing here touches the disk.
//
// Its own header so that a module needing a path join does not include the
// file-handling or file-system headers (and all they include) for it.
#pragma once

#include <string>

namespace qr {

// folder + "/" + name, the "/" only when folder is not empty and does not end
// with one.
std::string qrJoinPath(const std::string& folder, const std::string& name);
std::string qrJoinFileExtension(const std::string& name, const std::string& extension);
// The directory part of a path ("." for a bare name, "/" for the root).
std::string qrDirectoryOf(const std::string& path);
// A folder as one name: absolute, normalised, without a trailing "/" (except
// the root); nothing on disk is consulted.
std::string qrNormalFolder(const std::string& folder);

}  // namespace qr
