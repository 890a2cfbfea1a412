#include "CoreTolvan/Util/AtomicFile.h"
#include "CoreTolvan/Util/Base64.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>


#include <sys/stat.h>
#include <unistd.h>

using namespace CoreTolvan;
namespace fs = std::filesystem;

namespace {

std::string decoded(std::string_view text) {
    auto bytes = base64DecodeStrict(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<refused>";
}

TEST(Base64, RoundTripsEveryLengthModuloThree) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        bytes.push_back(static_cast<char>(i * 37));
        EXPECT_EQ(decoded(base64Encode(bytes)), bytes) << i;
    }
    EXPECT_EQ(base64Encode("abcdefghij"), "YWJjZGVmZ2hpag==");
    EXPECT_EQ(base64Encode(""), "");
}

TEST(Base64, StrictDecodingRefusesWhatTheStandardFormDoesNot) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YQ", "<refused>"},          // padding left out
        {"YQ=", "<refused>"},         // length not a multiple of four
        {"YR==", "<refused>"},        // unused bits set
        {"YWJ=", "<refused>"},        // unused bits set
        {"Y Q==", "<refused>"},       // whitespace
        {"YWJj\n", "<refused>"},      // line break
        {"-_8=", "<refused>"},        // URL-safe alphabet
        {"YQ==YQ==", "<refused>"},    // padding inside
        {"=QQQ", "<refused>"},
        {"YQ=a", "<refused>"},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

// Fed a piece at a time, in pieces of every size, the decoder takes and gives what the whole
// text does; where it stops, what it wrote and holds tell the text it was fed.
TEST(Base64, PiecesDecodeAsTheWholeTextAndAFailureLeavesTheTextFedWhole) {
    const char* texts[] = {"",         "YQ==",     "YWI=",     "YWJj",      "YWJjZGVmZ2hpag==", "YQ",
                           "YQ=",      "YR==",     "YWJ=",     "Y Q==",     "YWJj\n",           "-_8=",
                           "YQ==YQ==", "=QQQ",     "YQ=a",     "YWJjYQ==a", "YWJjZGVm*2hp",     "YWJjZGVmZ2hpag=="};
    for (const std::string text : texts) {
        for (std::size_t size = 1; size <= 5; ++size) {
            SCOPED_TRACE(text + " in pieces of " + std::to_string(size));
            Base64StrictDecoder decoder;
            std::string bytes;
            std::string fed;
            bool ok = true;
            for (std::size_t at = 0; at < text.size() && ok; at += size) {
                const std::string_view piece = std::string_view(text).substr(at, size);
                std::string out(Base64StrictDecoder::bytesFor(piece.size()), '\0');
                const auto result = decoder.feed(piece, reinterpret_cast<std::uint8_t*>(out.data()));
                ASSERT_LE(result.written, out.size());
                bytes.append(out, 0, result.written);
                ok = result.ok;
                if (ok) {
                    EXPECT_EQ(result.consumed, piece.size());
                    fed += piece;
                } else {
                    EXPECT_EQ(base64Encode(bytes) + std::string(decoder.pending()) + std::string(piece.substr(result.consumed)),
                              fed + std::string(piece));
                }
            }
            EXPECT_EQ(ok && decoder.complete() ? bytes : "<refused>", decoded(text));
            if (ok) {
                EXPECT_EQ(base64Encode(bytes) + std::string(decoder.pending()), text);
            }
        }
    }
}

struct Folder {
    Folder() {
        char pattern[] = "/tmp/tolvan-file-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Folder() {
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AtomicFile, ReplacesWholeWithTheCallersModeAndLeavesNoTemporary) {
    Folder folder;
    const fs::path file = folder.path / "session.tlvs";
    writeFileAtomically(file, std::string_view("old"), 0644);
    {
        AtomicFileWriter writer(file, 0600);
        writer.write(std::string_view("new "));
        writer.write(std::string_view("contents"));
        EXPECT_EQ(contents(file), "old"); // untouched until commit
        writer.commit();
    }
    EXPECT_EQ(contents(file), "new contents");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

// The program's own files take the mode asked whatever was there; a file the user chose keeps the
// mode of the one it replaces (an export over a 0644 file left it 0600), and a new one gets what
// the umask leaves.
TEST(AtomicFile, AnExactModeIsTakenAndAUsersFileKeepsItsOwn) {
    const TolvanTest::Umask umask(027);
    struct Case {
        const char* what;
        std::optional<mode_t> before;
        FileMode mode;
        unsigned after;
    } cases[] = {
        {"private, over a 0644 file", 0644, 0600, 0600},
        {"private, new", std::nullopt, 0600, 0600},
        {"the user's, over a 0644 file", 0644, FileMode::usersFile(), 0644},
        {"the user's, over a 0604 file", 0604, FileMode::usersFile(), 0604},
        {"the user's, over a 0600 file", 0600, FileMode::usersFile(), 0600},
        {"the user's, new", std::nullopt, FileMode::usersFile(), 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        const fs::path file = folder.path / "export.har";
        if (c.before) {
            writeFileAtomically(file, std::string_view("old"), *c.before);
            ASSERT_EQ(TolvanTest::permissionsOf(file), *c.before);
        }
        writeFileAtomically(file, std::string_view("new"), c.mode);
        EXPECT_EQ(contents(file), "new");
        EXPECT_EQ(TolvanTest::permissionsOf(file), c.after) << std::oct << TolvanTest::permissionsOf(file);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
    }
}

TEST(AtomicFile, AnAbandonedWriteKeepsTheOldFile) {
    Folder folder;
    const fs::path file = folder.path / "rules.json";
    writeFileAtomically(file, std::string_view("old"), 0600);
    {
        AtomicFileWriter writer(file, 0600);
        writer.write(std::string_view("half"));
    }
    EXPECT_EQ(contents(file), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, AFailedWriteThrowsAndKeepsTheOldFile) {
    Folder folder;
    const fs::path file = folder.path / "session.tlvs";
    writeFileAtomically(file, std::string_view("old"), 0600);
    // A file size limit makes the write itself fail, for root too (which ignores folder modes).
    {
        TolvanTest::FileSizeLimit limit(4);
        EXPECT_THROW(writeFileAtomically(file, std::string_view("new contents"), 0600), std::system_error);
    }
    EXPECT_EQ(contents(file), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, MovedAsideFilesNeverReplaceEachOther) {
    Folder folder;
    const fs::path file = folder.path / "session.tlvs";
    std::vector<fs::path> kept;
    for (const char* text : {"first", "second", "third"}) {
        writeFileAtomically(file, std::string_view(text), 0600);
        kept.push_back(moveAsideUnreadable(file));
        EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_EQ(contents(kept[0]), "first");
    EXPECT_EQ(contents(kept[1]), "second");
    EXPECT_EQ(contents(kept[2]), "third");
    EXPECT_TRUE(kept[0].filename().string().starts_with("session (unreadable ")) << kept[0];
    EXPECT_EQ(kept[0].extension(), ".tlvs");
    EXPECT_NE(kept[1], kept[0]);
}

TEST(AtomicFile, ReadWholeFileGivesTheSystemsReason) {
    Folder folder;
    const fs::path file = folder.path / "a";
    writeFileAtomically(file, std::string_view("bytes"), 0600);
    auto bytes = readWholeFile(file);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "bytes");
    try {
        readWholeFile(folder.path / "missing");
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    try {
        readWholeFile(file, 3);
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EFBIG);
    }
    const fs::path fifo = folder.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(readWholeFile(fifo), std::system_error); // never blocks
}

TEST(AtomicFile, PrivateFolderWithParents) {
    Folder folder;
    const fs::path nested = folder.path / "a" / "b";
    makePrivateFolder(nested);
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    makePrivateFolder(nested); // an existing folder is fine
}

} // namespace
