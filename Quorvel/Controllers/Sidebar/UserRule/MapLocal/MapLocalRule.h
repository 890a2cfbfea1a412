#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quorvel {

// Answers whole requests from a file or folder on the user's disk instead of their server. With
// a folder, the request path below a prefix picks the file inside it, and a folder path is
// answered with its first index file. When nothing can be read, the request goes on or gets a
// 404, as the user chose. The file is read anew for every request, while the hook is asked.
class MapLocalRule final : public UserFlowRule {
public:
    class Content final : public UserFlowRuleContent {
    public:
        // The chosen location: its file URL ("/" at the end for a folder) and its bookmark.
        struct BookmarkedURL {
            std::string url;
            std::vector<std::uint8_t> bookmarkData;
            bool operator==(const BookmarkedURL&) const = default;
        };
        enum class Behaviour { sendRequestIfFileNotExist, respond404IfFileNotExist };

        Content(BookmarkedURL bookmarkedURL, std::optional<std::string> pathPrefixForFolder,
                std::vector<std::string> defaultIndexPageFilenames, Behaviour behaviour)
            : bookmarkedURL(std::move(bookmarkedURL)),
              pathPrefixForFolder(std::move(pathPrefixForFolder)),
              defaultIndexPageFilenames(std::move(defaultIndexPageFilenames)),
              behaviour(behaviour) {}

        // The location as the editor stores it when the user picks it.
        static BookmarkedURL bookmark(const std::string& absolutePath, bool isDirectory);

        BookmarkedURL bookmarkedURL;
        std::optional<std::string> pathPrefixForFolder;
        std::vector<std::string> defaultIndexPageFilenames;
        Behaviour behaviour;

        std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const override;
        // {"bookmarkedURL": {"url", "bookmarkData"}, "pathPrefixForFolder"?, "defaultIndexPageFilenames", "behaviour"}
        nlohmann::json encode() const override;
        static Content decode(const JSONValueReader& reader);
        bool operator==(const Content& other) const {
            return bookmarkedURL == other.bookmarkedURL && pathPrefixForFolder == other.pathPrefixForFolder &&
                   defaultIndexPageFilenames == other.defaultIndexPageFilenames && behaviour == other.behaviour;
        }
    };

    MapLocalRule(std::weak_ptr<FilterRuleDelegate> delegate, Content content)
        : UserFlowRule(std::move(delegate)), content_(std::move(content)) {}

    const Content& content() const { return content_; }

    Hooks actingHooks() const override { return requestHook; }
    // Resolves the bookmark and reads the file now; answers the file, a 404, or nothing.
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override;

private:
    RequestInterceptor answerFile(const Flow& flow, std::string urlText, std::vector<std::uint8_t> bytes) const;
    RequestInterceptor answerNotFound(const Flow& flow, std::string urlText) const;
    RequestInterceptor notReadable(const Flow& flow, std::string urlText) const;

    Content content_;
};

} // namespace Quorvel
