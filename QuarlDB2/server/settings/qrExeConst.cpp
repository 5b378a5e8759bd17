// Settings and alias file locations.
#include "server/settings/qrExeConst.h"
#include "foundation/qrllUtils.h"
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qr {
namespace {

// Asks the kernel through /proc/self/exe, so the answer does not depend on how the program was
// started or on its working folder; a failed call gives an empty string.
std::string ExecutablePathName() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  // readlink writes no terminating zero; the count it returns is what cuts the buffer to the path.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string FolderWithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

std::string UserHomeFolder() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/";
}

// stat follows symbolic links, so a link to a regular file counts while a folder of that name does
// not.
bool IsRegularProgramFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string qrExecutableBaseName() {
  std::string name = ExecutablePathName();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  name = name.substr(name.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // Cuts at the last dot only: "tool.v2.bin" becomes "tool.v2". A dot in first place stays, since
  // cutting there would leave no name.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string qrExecutableFolder() {
  const std::string path = ExecutablePathName();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

std::string qrDefaultConfigFolder() { return qrGetAppConfigDir(qrDefaultConfigSubFolder); }

std::string qrDefaultSettingsFileName() {
  return qrDefaultConfigFolder() + qrExecutableBaseName() + std::string(qrSettingsFileExtension);
}

std::vector<std::string> qrProgramFileFolders() {
  std::vector<std::string> folders;
  const char* home = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME counts as unset and falls back to .config under the home folder.
  folders.push_back(FolderWithSlash(home && home[0] == '/' ? std::string(home) : UserHomeFolder() + "/.config") + "QuarlDB2/");
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  const std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  size_t start = 0;
  // For "/a:/b" (size 5) start goes 0, 3, 6: the last entry takes colon = 5, and 6 ends the loop.
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    const std::string entry = list.substr(start, colon - start);
    if (!entry.empty() && entry[0] == '/') folders.push_back(FolderWithSlash(entry) + "QuarlDB2/");
    start = colon + 1;
  }
  folders.push_back(qrExecutableFolder());
  return folders;
}

std::string qrFindProgramFile(std::string_view fileName) {
  for (const std::string& folder : qrProgramFileFolders()) {
    const std::string path = folder + std::string(fileName);
    if (IsRegularProgramFile(path)) return path;
  }
  return {};
}

std::string qrFindServerAliasFile() {
  // The first name is tried in every folder before the second, so "qrServer.init" in the last
  // folder wins over "qrServer.qrdbworksettings" in the first.
  std::string found = qrFindProgramFile(std::string(qrServerFileBaseName) + std::string(qrAliasFileExtension));
  if (found.empty())
    found = qrFindProgramFile(std::string(qrServerFileBaseName) + std::string(qrSettingsFileExtension));
  return found;
}

}  // namespace qr
