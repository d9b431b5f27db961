// The data folder's map: every name the launcher gives an entry of it is
// made here, so that no other unit spells one by hand.
//
//   current                     the installed version's text and a line break
//   versions/<v>/               an installed build
//   versions/<v>.partial/       the one staging folder: a version being made
//   versions/download-<sha>.part  a build's archive as far as it has come
//   indexes/<v>                 the record of what versions/<v> was made from
//   install-id, channel         small records of this install
//   launcher.log, quillhaven.svg  the log and the desktop entry's icon
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/manifest/version_name.h"

namespace quillhaven {

inline constexpr std::string_view kIconName = "quillhaven.svg";
inline constexpr std::string_view kInstallIdName = "install-id";
inline constexpr std::string_view kChannelFileName = "channel";

class DataFolder {
public:
    explicit DataFolder(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    std::string current() const;
    std::string log() const;
    std::string icon() const;
    std::string installId() const;
    std::string channel() const;

    std::string versions() const;
    std::string version(const VersionName& v) const;
    // Where a version is made before it becomes versions/<v>: beside it, on
    // the same file system, so that one rename puts it in place.
    std::string staging(const VersionName& v) const;
    // The partly downloaded archive of the build with this SHA-256; none
    // when the text is not 64 hexadecimal digits.
    std::optional<std::string> partialDownload(std::string_view sha256) const;

    std::string records() const;
    std::string record(const VersionName& v) const;

private:
    std::string path_;
};

// Whether a name in versions/ is a staging folder's.
bool isStagingName(std::string_view name);

// The name in versions/ of a partly downloaded archive: "download-<sha256 in
// lower case>.part"; none when the text is not 64 hexadecimal digits.
std::optional<std::string> partialDownloadName(std::string_view sha256);

// Removes what a stopped or killed launcher left: versions/download-*
// temporaries (a partly downloaded archive stays for its build's install to
// continue), every staging folder but the one of the version being made
// (none when installing is empty), the fetched-chunk folders of earlier
// launchers, records of versions no longer installed and the temporary files
// of the data folder's own records. Only for the holder of the data folder's
// lock, the only launcher that makes such entries. Nothing is removed
// through a link a player put in place of a folder of the launcher's.
void clearLeftovers(const DataFolder& folder, const std::optional<VersionName>& installing);
// Removes the launcher's temporary files: the data folder's own records'
// and copies', and unnamed downloads in versions/. For the self-install and
// the self-update, which leave a game's staging folder for its install to
// go on with; clearLeftovers does this too.
void clearTemporaryFiles(const DataFolder& folder);
// Whether clearLeftovers, installing nothing, would remove anything but
// temporary files: a staging folder, a killed update's record, earlier
// launchers' chunks. An up-to-date start takes the lock for them only then.
bool leftoversFound(const DataFolder& folder);

// Removes every partly downloaded archive in versions/ but the one named keep.
void removePartialDownloads(const DataFolder& folder, std::string_view keep);

}  // namespace quillhaven
