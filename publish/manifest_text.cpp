/*
 * Builds the manifest as an ordered JSON tree and dumps it to text; filesObject serves the main,
 * launcher and previous-rollout sections alike.
 */
#include "publish/manifest_text.h"

#include <nlohmann/json.hpp>

namespace quillhaven {

namespace {

nlohmann::ordered_json filesObject(const std::map<std::string, Build>& files) {
    // Starts as an object so that an empty map is written as {} and not as null.
    auto object = nlohmann::ordered_json::object();
    for (const auto& [os, build] : files) {
        // The reference holds only until the next insertion into object, so an entry is filled
        // completely before the loop moves on.
        auto& entry = object[os];
        entry["url"] = build.url;
        entry["sha256"] = build.sha256;
        if (!build.run.empty()) entry["run"] = build.run;
        if (build.index)
            entry["index"] = {{"url", build.index->url}, {"sha256", build.index->sha256}, {"store", build.index->store}};
    }
    return object;
}

}  // namespace

Result<std::string> manifestText(const Manifest& m) {
    nlohmann::ordered_json doc;
    doc["version"] = m.version;
    doc["files"] = filesObject(m.files);
    if (m.launcher) {
        doc["launcher"]["version"] = m.launcher->version;
        doc["launcher"]["files"] = filesObject(m.launcher->files);
    }
    if (m.rollout) {
        // A rollout without a percent is written as 0.
        doc["rollout"]["percent"] = int(m.rollout->percent.value_or(0));
        doc["rollout"]["previous"]["version"] = m.rollout->previous.version;
        doc["rollout"]["previous"]["files"] = filesObject(m.rollout->previous.files);
    }
    try {
        return doc.dump(2) + "\n";
    } catch (const std::exception& e) {  // a value that is not UTF-8
        return fail(e.what());
    }
}

}  // namespace quillhaven
