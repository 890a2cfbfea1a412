#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/QtMainQueuePoster.h"
#include "Quorvel/App/Settings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <thread>

#include <sys/stat.h>

using namespace Quorvel;

TEST(ApplicationStartup, MakesAPrivateDataFolderAndRegistersTheDefaults) {
    QTemporaryDir dataHome;
    const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    const QString savedName = QCoreApplication::applicationName();
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    QCoreApplication::setApplicationName(QStringLiteral("Tolvan"));

    const auto folder = ApplicationStartup::dataFolderPath();
    EXPECT_EQ(folder, std::filesystem::path(dataHome.path().toStdString()) / "Tolvan");
    Settings settings(dataHome.filePath(QStringLiteral("Tolvan.conf")));
    ApplicationStartup::launch(settings);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(settings.listenPort(), Settings::bundledDefaults().value("proxyListenPort").toInt());
    // A second launch accepts the folder as it is.
    EXPECT_NO_THROW(ApplicationStartup::launch(settings));

    QCoreApplication::setApplicationName(savedName);
    if (savedDataHome.isNull()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", savedDataHome);
    }
}

TEST(QtMainQueuePoster, RunsTasksInOrderOnTheEventLoopThread) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto previous = CoreTolvan::MainQueue::poster();
    auto poster = std::make_shared<QtMainQueuePoster>();
    CoreTolvan::MainQueue::install(poster);
    EXPECT_TRUE(CoreTolvan::MainQueue::isCurrent());

    std::vector<int> order;
    std::atomic<bool> allOnMain = true;
    std::thread worker([&] {
        EXPECT_FALSE(poster->isMainThread());
        for (int i = 0; i < 3; ++i) {
            CoreTolvan::MainQueue::async([&, i] {
                if (!poster->isMainThread()) allOnMain = false;
                order.push_back(i);
                if (i == 2) app.quit();
            });
        }
    });
    // A bound on the wait, so a lost task fails the test instead of hanging it.
    QTimer::singleShot(10000, &app, [&] { app.exit(1); });
    EXPECT_EQ(app.exec(), 0);
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(allOnMain);
    CoreTolvan::MainQueue::install(previous);
}
