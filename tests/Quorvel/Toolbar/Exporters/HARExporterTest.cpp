// The HAR exporter's options from the settings, and a write that fails.

#include "Quorvel/App/Settings.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <csignal>
#include <fstream>

#include <sys/resource.h>

using namespace Quorvel;
using Options = HTTPArchive::ExportOptions;

namespace {

std::vector<std::shared_ptr<Flow>> noFlows() { return {}; }

// Files written while it lives may not grow past `bytes`: writes beyond fail with EFBIG, even for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

} // namespace

TEST(HARExporter, OptionsFollowTheSettingsAndAnEditedVersionReadsAsTheDefault) {
    QTemporaryDir home;
    auto settings = std::make_shared<Settings>(home.filePath(QStringLiteral("Tolvan.conf")));
    settings->registerBundledDefaults();
    HARExporter exporter(settings);
    EXPECT_TRUE(exporter.hasOptionView());

    EXPECT_EQ(exporter.currentOptions(), Options{Options::Version::v1_2(Options::BinaryOption::exclude)}) << "the defaults";
    settings->setValue(DefaultsKeys::harExportIncludingBinary, true);
    EXPECT_EQ(exporter.currentOptions(), Options{Options::Version::v1_2(Options::BinaryOption::include)});
    settings->setValue(DefaultsKeys::harExportVersion, 0);
    EXPECT_EQ(exporter.currentOptions(), Options{Options::Version::v1_1()}) << "1.1 writes no binary bodies";
    for (const QVariant& edited : {QVariant(7), QVariant(QStringLiteral("1.2")), QVariant(-1)}) {
        settings->setObject("harExportVersion", edited);
        EXPECT_EQ(exporter.currentOptions(), Options{Options::Version::v1_2(Options::BinaryOption::include)})
            << edited.toString().toStdString();
    }
}

TEST(HARExporter, WritesAPrivateFileAndAFailedWriteKeepsTheOldOne) {
    QTemporaryDir home;
    auto settings = std::make_shared<Settings>(home.filePath(QStringLiteral("Tolvan.conf")));
    settings->registerBundledDefaults();
    const std::filesystem::path file = home.filePath(QStringLiteral("kept.har")).toStdString();
    std::ofstream(file) << "old";
    {
        FileSizeLimit limit(16);
        EXPECT_THROW(HARExporter(settings).write(file, noFlows), std::system_error);
    }
    EXPECT_EQ(TolvanTest::readFile(file), "old");
    EXPECT_EQ(std::filesystem::directory_iterator(file.parent_path())->path().filename(), "kept.har")
        << "no temporary file is left behind";

    HARExporter(settings).write(file, noFlows);
    const auto har = nlohmann::json::parse(TolvanTest::readFile(file));
    EXPECT_EQ(har["log"]["entries"], nlohmann::json::array());
    EXPECT_EQ(har["log"]["version"], "1.2");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
