// File-name routines, file objects of the configured classes, delete and rename.
#include "storage/qrsrFileHandling.h"
#include "storage/file_system.h"
#include "storage/system_file.h"
#include <filesystem>

namespace qr {

// Makes file objects through two replaceable factory pointers, and hands deletes and renames to
// the current file system, turning a nonzero error number into an exception that names the files.
TqrBaseFileClass TableFileInfoClass = &TqrSystemFile::CreateInstance;
TqrBaseFileClass DefaultFileInfoClass = &TqrSystemFile::CreateInstance;

TqrBaseFile* qrCreateFileObject(bool isTableFile, const std::string& fileName, TqrBufferManager* bufferManager) {
  // A null table class falls back to the default one, which is called without a test and so must
  // be set.
  TqrBaseFileClass cls = isTableFile && TableFileInfoClass ? TableFileInfoClass : DefaultFileInfoClass;
  // Owned until release, so that an exception while the folder is worked out frees the object;
  // afterwards the caller owns it.
  qrOwned<TqrBaseFile> file(cls());
  file->FileName = fileName;
  // A bare name lies in the current directory: "a.dat" under /data gets the folder "/data/".
  std::string dir = fileName.find('/') == std::string::npos ? std::string(".") : qrDirectoryOf(fileName);
  std::filesystem::path folder = std::filesystem::absolute(dir).lexically_normal();
  file->Folder = qrJoinPath(folder.string(), "");
  file->BufferManager = bufferManager;
  return file.release();
}

uint64_t qrGetMaxFileSize(const std::string& fileName) { return qrGetFileSystem()->GetMaxFileSize(fileName); }

void qrDeleteFile(const std::string& name) {
  if (int e = qrGetFileSystem()->Remove(name))
    throw EqrBaseException::CreateOSError<EqrFileManagementException>(qrErrDeleteFailure, Format("DeleteFile (\"%s\")", {name}), e);
}

void qrRenameFile(const std::string& oldName, const std::string& newName) {
  if (int e = qrGetFileSystem()->Rename(oldName, newName))
    throw EqrBaseException::CreateOSError<EqrFileManagementException>(
        qrErrRenameFailure, Format("RenameFile (from \"%s\" to \"%s\")", {oldName, newName}), e);
}

}  // namespace qr
