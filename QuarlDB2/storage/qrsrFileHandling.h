// File-name routines and the file operations the journal and the server
// engine use: making file objects of the configured classes, deleting and
// renaming files (durably: the directory is synced), and the maximum file
// size of a volume.
//
// Paths are Linux paths: "/" separates components and a folder is kept with a
// trailing "/".
#pragma once

#include "storage/qrsrBufferManager.h"
#include <cstdint>
#include <string>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrFileManagementException, EqrServerOSException);

// A file class: makes a new, unopened file object.
using TqrBaseFileClass = TqrBaseFile* (*)();
// The class of table files and of every other file (journals included).
// Both default to TqrSystemFile.
extern TqrBaseFileClass TableFileInfoClass;
extern TqrBaseFileClass DefaultFileInfoClass;

// A file object of TableFileInfoClass (isTableFile) or DefaultFileInfoClass,
// named fileName, with its folder (absolute, trailing "/") and buffer manager
// (may be null).
TqrBaseFile* qrCreateFileObject(bool isTableFile, const std::string& fileName, TqrBufferManager* bufferManager);
uint64_t qrGetMaxFileSize(const std::string& fileName);
// Failures raise EqrFileManagementException `qrErrDeleteFailure` (15393) / `qrErrRenameFailure` (15394) with the OS error.
void qrDeleteFile(const std::string& name);
void qrRenameFile(const std::string& oldName, const std::string& newName);
// folder + "/" + name, the "/" only when folder is not empty and does not end
// with one.
std::string qrJoinPath(const std::string& folder, const std::string& name);
std::string qrJoinFileExtension(const std::string& name, const std::string& extension);

}  // namespace qr
