// Which texts may name an installed build: the manifest's version becomes a
// folder name in versions/ and the text of current.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace quillhaven {

// Why version can't be the name of an installed build, or nothing when it
// can: one folder name without white space at either end or control
// characters, that neither ends in ".partial" (the staging folders) nor is
// too long for its staging folder's name. The launcher installs only such
// versions and current names only such; the publisher's check holds
// manifests to the same rule.
Result<> checkVersionName(std::string_view version);
// What a staging folder's name ends in: "<version>.partial".
inline constexpr std::string_view kStagingSuffix = ".partial";
inline bool isPlainVersion(std::string_view version) { return checkVersionName(version).has_value(); }

// A version text that checkVersionName has passed: what names folders and
// records in the data folder takes this, so it is checked once, where the
// text comes in.
class VersionName {
public:
    // The name, or "bad version <text>: <why>".
    static Result<VersionName> of(std::string_view text);

    const std::string& text() const { return text_; }
    bool operator==(const VersionName&) const = default;
    bool operator==(std::string_view other) const { return text_ == other; }
    bool operator==(const std::optional<VersionName>& other) const { return other && *this == *other; }

private:
    explicit VersionName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace quillhaven
