// Where the server's settings and alias files live.
//
// The default settings file is in the configuration folder of the program
// (qrGetAppConfigDir of "QuarlDB2\Default", so "/CONFIG:NAME" still picks a
// folder of its own), named after the executable without its extension plus
// ".qrdbworksettings".  The files a program looks for "beside itself"
// ("qrServer.init", else "qrServer.qrdbworksettings") are looked up in
// $XDG_CONFIG_HOME/QuarlDB2/, then in each $XDG_CONFIG_DIRS entry (default
// /etc/xdg) + /QuarlDB2/, then in the executable's folder; the first hit wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The sub-folder of the configuration folder that holds default settings.
inline constexpr std::string_view qrDefaultConfigSubFolder = "QuarlDB2\\Default";
inline constexpr std::string_view qrSettingsFileExtension = ".qrdbworksettings";
// The base name of the files a server program looks for beside itself.
inline constexpr std::string_view qrServerFileBaseName = "qrServer";
inline constexpr std::string_view qrAliasFileExtension = ".init";

// The executable's file name without folder and extension ("qrtool").
std::string qrExecutableBaseName();
// The executable's folder with a trailing "/".
std::string qrExecutableFolder();
// qrGetAppConfigDir(qrDefaultConfigSubFolder) (created when missing).
std::string qrDefaultConfigFolder();
// The default settings file: the folder above + the executable's base name
// + ".qrdbworksettings".
std::string qrDefaultSettingsFileName();
// The folders searched for a program's own files, in order, each with a
// trailing "/"; relative XDG entries are skipped.
std::vector<std::string> qrProgramFileFolders();
// The first existing regular file of that name in those folders, else "".
std::string qrFindProgramFile(std::string_view fileName);
// "qrServer.init" when found, else "qrServer.qrdbworksettings" when found,
// else "".
std::string qrFindServerAliasFile();

}  // namespace qr
