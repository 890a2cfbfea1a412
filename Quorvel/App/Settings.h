#pragma once

#include "Quorvel/App/DefaultsKeys.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSettings;
class QTimer;

namespace Quorvel {

// The application's settings. A value is the one stored in the settings file, else the default
// registered at start, else the empty value of its type. Safe to use from any thread: the proxy
// reads its settings on its own queue while the window writes them on the main thread. A lock on
// the file left by a program that is gone never holds a write; while a running one holds it, a
// change is kept and written once it is free; later changes join it without waiting again. A
// write the system refuses (a full disk, a folder that cannot be written) keeps the change, which
// the next write or the end tries again, and is said once (writeFailed) until a write succeeds.
// valueChanged announces every write and removal, on the writing thread.
class Settings : public QObject {
    Q_OBJECT

public:
    // The user's settings file, ~/.config/Tolvan/Tolvan.conf (following XDG_CONFIG_HOME). Made on first use.
    static std::shared_ptr<Settings> standard();

    // Settings kept in the given file (tests use a file of their own).
    explicit Settings(const QString& filePath);
    ~Settings();

    QString filePath() const;

    // Adds the defaults; a key registered again takes the new value.
    void registerDefaults(const QVariantMap& defaults);
    // Registers the embedded "DefaultPreferences" property list. Throws std::runtime_error when it is
    // missing or breaks a requirement; the application cannot start without it.
    void registerBundledDefaults();
    // The embedded "DefaultPreferences", read and checked (see `parseDefaults`).
    static QVariantMap bundledDefaults();
    // Reads a property list that must be a dictionary and checks what the readers rely on: the two
    // enumerations are 0, 1 or 2, "proxyListenPort" is 1 to 65535, "proxyUpstreamPort" 0 to 65535 and
    // "proxyStreamMB" a non-negative real whose bytes fit a signed 64-bit integer. Throws
    // std::runtime_error naming the first problem.
    static QVariantMap parseDefaults(std::string_view propertyList);

    bool value(DefaultsKey<bool> key) const;
    std::int64_t value(DefaultsKey<std::int64_t> key) const;
    double value(DefaultsKey<double> key) const;
    std::string value(DefaultsKey<std::string> key) const;
    std::optional<bool> value(DefaultsKey<std::optional<bool>> key) const;
    std::optional<JsonViewAutoExpansion> value(DefaultsKey<std::optional<JsonViewAutoExpansion>> key) const;
    std::optional<AutosaveSession> value(DefaultsKey<std::optional<AutosaveSession>> key) const;
    std::optional<std::vector<std::uint8_t>> value(DefaultsKey<std::optional<std::vector<std::uint8_t>>> key) const;

    void setValue(DefaultsKey<bool> key, bool value);
    void setValue(DefaultsKey<std::int64_t> key, std::int64_t value);
    void setValue(DefaultsKey<double> key, double value);
    void setValue(DefaultsKey<std::string> key, const std::string& value);
    // An absent optional removes the stored value.
    void setValue(DefaultsKey<std::optional<bool>> key, std::optional<bool> value);
    void setValue(DefaultsKey<std::optional<JsonViewAutoExpansion>> key, std::optional<JsonViewAutoExpansion> value);
    void setValue(DefaultsKey<std::optional<AutosaveSession>> key, std::optional<AutosaveSession> value);
    void setValue(DefaultsKey<std::optional<std::vector<std::uint8_t>>> key,
                  const std::optional<std::vector<std::uint8_t>>& value);

    // Untyped access by key string, for bindings and for values of other types.
    QVariant object(std::string_view key) const;
    void setObject(std::string_view key, const QVariant& value);
    void remove(std::string_view key);
    // Whether the file holds a value (registered defaults do not count).
    bool isStored(std::string_view key) const;
    // Why the last write failed, as the system gave it; none when it succeeded.
    std::optional<QString> writeFailure() const;
    // For the program's quit: the changes a refused write kept are tried once more. Answers why
    // they still cannot be written, however often that was said before, as they now end with the
    // program; none when they were written or none were kept. Changes that wait for a lock are
    // left to the end, which waits for it a while.
    std::optional<QString> writeKeptChanges();

signals:
    // The value of `key` was written or removed (also when it did not change), or a default
    // registered for it changed what it reads.
    void valueChanged(const QString& key);
    // A write failed after the last that succeeded, on the writing thread: the file, and why.
    // Without a receiver, it is logged.
    void writeFailed(const QString& filePath, const QString& reason);

public:
    // Checked readers of the values the proxy cannot take out of range. A stored value that is not
    // a number in range falls back to the registered default, and the fallback is logged once per
    // bad value.
    // "proxyListenPort": 0 to 65535, 0 letting the system choose a free port.
    std::uint16_t listenPort() const;
    // "proxyUpstreamPort": 0 to 65535.
    std::uint16_t upstreamPort() const;
    // "proxyStreamMB" x 1024 x 1024, truncated toward zero; the value must fit a signed 64-bit integer.
    std::int64_t streamThresholdBytes() const;
    // "harExportVersion": 0 (HAR 1.1) or 1 (HAR 1.2).
    std::int64_t harExportVersion() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Written { yes, lockHeld, failed };
    // Writes the changes when the file's lock is free or becomes so within the patience; keeps
    // them while a running program holds it, or when the write fails. A failure after a write
    // that succeeded sets `newFailure` to its reason. Called with mutex_ held.
    Written writeToFile(int patienceMs, std::optional<QString>* newFailure);
    void reportWriteFailure(const QString& reason);
    QVariant stored(std::string_view key) const;
    QVariant registered(std::string_view key) const;
    void reportFallback(std::string_view key, const QVariant& bad, const char* expected) const;
    std::uint16_t checkedPort(std::string_view key) const;

    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> store_; // guarded by mutex_
    QVariantMap registered_;           // guarded by mutex_
    // Guarded by mutex_: changes the file does not hold yet wait for a lock a running program
    // holds, or the last write failed, and why.
    bool waitingForLock_ = false;
    std::optional<QString> failure_;
    QTimer* retry_;                    // tries a kept change again, on the settings' own thread
    mutable std::map<std::string, QString, std::less<>> reported_; // last bad value logged per key
};

} // namespace Quorvel
