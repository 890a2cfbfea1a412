#include "Quorvel/App/RootCertificateAuthority.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <iterator>
#include <set>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace Quorvel;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string pem(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Files in `folder` other than `file`.
std::set<std::string> othersIn(const fs::path& folder, const fs::path& file) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path() != file) names.insert(entry.path().filename().string());
    }
    return names;
}

std::string encryptedPEM(const CoreTolvan::PrivateKey& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    char passphrase[] = "secret";
    EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key.pkey(), EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

class RootCertificateAuthorityTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    fs::path folder() const { return fs::path(home.path().toStdString()) / ".mitmproxy"; }
    fs::path file() const { return folder() / "Tolvan CA-ca.pem"; }
};

} // namespace

TEST_F(RootCertificateAuthorityTest, PathsFollowTheHomeFolder) {
    const QByteArray saved = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    EXPECT_EQ(RootCertificateAuthority::folderPath(), folder());
    EXPECT_EQ(RootCertificateAuthority::filePath(), file());
    qputenv("HOME", saved);
}

TEST_F(RootCertificateAuthorityTest, CreatesThePrivateFolderAndFileAndLoadsThemBack) {
    EXPECT_FALSE(RootCertificateAuthority::load(file()).has_value()) << "no file yet";

    const auto pair = RootCertificateAuthority::create(file());
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(readText(file()), pem(pair.key->pemData()) + pem(pair.cert->pemData()));
    EXPECT_TRUE(othersIn(folder(), file()).empty()) << "no temporary file is left behind";
    EXPECT_EQ(pair.cert->commonName(), "Tolvan CA");

    const auto loaded = RootCertificateAuthority::load(file());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(pem(loaded->pair.cert->pemData()), pem(pair.cert->pemData()));
    EXPECT_EQ(pem(loaded->pair.key->pemData()), pem(pair.key->pemData()));

    // The date is the modification date.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    const auto touched = RootCertificateAuthority::load(file());
    ASSERT_TRUE(touched.has_value());
    EXPECT_EQ(std::chrono::system_clock::to_time_t(touched->creationDate), 1000000000);
    EXPECT_EQ(pem(touched->pair.cert->pemData()), pem(pair.cert->pemData()));

    // Regenerating replaces a file that loads, with nothing kept aside, and keeps an existing folder's mode.
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
    const auto second = RootCertificateAuthority::create(file());
    EXPECT_NE(pem(second.cert->pemData()), pem(pair.cert->pemData()));
    EXPECT_EQ(readText(file()), pem(second.key->pemData()) + pem(second.cert->pemData()));
    EXPECT_TRUE(othersIn(folder(), file()).empty());
    EXPECT_EQ(modeOf(folder()), 0755u);
    EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(RootCertificateAuthorityTest, LoadsWhatMatchesAndMovesAsideWhatDoesNot) {
    const auto a = RootCertificateAuthority::create(file());
    const std::string keyA = pem(a.key->pemData());
    const std::string certA = pem(a.cert->pemData());
    const auto b = CoreTolvan::KeyCertPair::makeRootCA("Other", "Other");
    const std::string keyB = pem(b.key->pemData());

    // Certificate before key loads the same way.
    writeText(file(), certA + keyA);
    EXPECT_TRUE(RootCertificateAuthority::load(file()).has_value());

    struct Case {
        const char* what;
        std::string content;
    };
    const Case unreadable[] = {
        {"encrypted key: never a pass phrase prompt", encryptedPEM(*a.key) + certA},
        {"certificate only", certA},
        {"key only", keyA},
        {"key of another root", keyB + certA},
        {"not PEM at all", "garbage"},
        {"empty", ""},
    };
    for (const auto& c : unreadable) {
        writeText(file(), c.content);
        EXPECT_FALSE(RootCertificateAuthority::load(file()).has_value()) << c.what;
    }

    // The last two unreadable files are kept under distinct dated names, never overwritten.
    writeText(file(), keyB + certA);
    RootCertificateAuthority::create(file());
    writeText(file(), "garbage");
    const auto created = RootCertificateAuthority::create(file());
    ASSERT_TRUE(RootCertificateAuthority::load(file()).has_value());
    EXPECT_EQ(readText(file()), pem(created.key->pemData()) + pem(created.cert->pemData()));

    std::multiset<std::string> keptContents;
    for (const auto& name : othersIn(folder(), file())) {
        EXPECT_TRUE(name.starts_with("Tolvan CA-ca (unreadable ")) << name;
        EXPECT_TRUE(name.ends_with(").pem")) << name;
        keptContents.insert(readText(folder() / name));
    }
    EXPECT_EQ(keptContents, (std::multiset<std::string>{keyB + certA, "garbage"}));
}

TEST_F(RootCertificateAuthorityTest, AFileThatCannotBeReadIsNeverTakenForAMissingOrBrokenOne) {
    // A folder where the file belongs is there, and cannot be read as a file.
    fs::create_directories(file());
    writeText(file() / "inside", "kept");
    EXPECT_THROW(RootCertificateAuthority::load(file()), std::system_error);
    try {
        RootCertificateAuthority::create(file());
        ADD_FAILURE() << "a new root was written over what cannot be read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::is_a_directory);
    }
    EXPECT_EQ(readText(file() / "inside"), "kept");
    EXPECT_TRUE(othersIn(folder(), file()).empty()) << "nothing moved aside";
}

TEST_F(RootCertificateAuthorityTest, FailsWhenTheFolderCannotBeMade) {
    fs::create_directories(folder().parent_path());
    writeText(folder(), "a file where the folder belongs");
    EXPECT_THROW(RootCertificateAuthority::create(file()), std::system_error);
    EXPECT_EQ(readText(folder()), "a file where the folder belongs");
}
