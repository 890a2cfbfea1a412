#include "Quorvel/App/Settings.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/Log.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QLockFile>
#include <QMetaMethod>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace Quorvel {

namespace {

QString qkey(std::string_view key) {
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

std::optional<bool> toBool(const QVariant& v) {
    if (!v.isValid()) return std::nullopt;
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return v.toLongLong() != 0;
    case QMetaType::Double:
        return v.toDouble() != 0;
    default:
        break;
    }
    // The settings file keeps every value as text.
    const QString text = v.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("yes") || text == QLatin1String("1")) return true;
    if (text == QLatin1String("false") || text == QLatin1String("no") || text == QLatin1String("0")) return false;
    return std::nullopt;
}

std::optional<std::int64_t> toInt64(const QVariant& v) {
    if (!v.isValid()) return std::nullopt;
    if (v.typeId() == QMetaType::Bool) return v.toBool() ? 1 : 0;
    bool ok = false;
    const qlonglong n = v.toString().trimmed().toLongLong(&ok);
    if (ok) return n;
    return std::nullopt;
}

std::optional<double> toDouble(const QVariant& v) {
    if (!v.isValid()) return std::nullopt;
    if (v.typeId() == QMetaType::Bool) return v.toBool() ? 1.0 : 0.0;
    bool ok = false;
    const double d = v.toString().trimmed().toDouble(&ok);
    if (ok) return d;
    return std::nullopt;
}

// Bytes of `megabytes` MiB when they fit a signed 64-bit integer.
std::optional<std::int64_t> thresholdBytes(std::optional<double> megabytes) {
    if (!megabytes) return std::nullopt;
    const double bytes = std::trunc(*megabytes * 1024.0 * 1024.0);
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(bytes) || bytes >= limit || bytes < -limit) return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

template <typename Enum>
std::optional<Enum> toEnum(const QVariant& v) {
    auto raw = toInt64(v);
    if (!raw || *raw < 0 || *raw > 2) return std::nullopt;
    return static_cast<Enum>(*raw);
}

QVariant fromPlist(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t n = 0;
        plist_get_uint_val(node, &n);
        // The library keeps negative integers as their two's complement.
        return QVariant(static_cast<qlonglong>(n));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        QVariant v(QString::fromUtf8(s ? s : ""));
        free(s);
        return v;
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &d, &length);
        QVariant v(QByteArray(d, static_cast<qsizetype>(length)));
        free(d);
        return v;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i) list.append(fromPlist(plist_array_get_item(node, i)));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            map.insert(QString::fromUtf8(key), fromPlist(value));
            free(key);
        }
        free(it);
        return map;
    }
    default:
        return {};
    }
}

void requireInteger(const QVariantMap& map, const char* key, std::int64_t lowest, std::int64_t highest) {
    const QVariant v = map.value(QString::fromLatin1(key));
    const bool integral = v.typeId() == QMetaType::LongLong;
    if (!integral || v.toLongLong() < lowest || v.toLongLong() > highest) {
        throw std::runtime_error(std::string("DefaultPreferences: \"") + key + "\" must be an integer from " +
                                 std::to_string(lowest) + " to " + std::to_string(highest));
    }
}

// The settings library guards its file with "<file>.lock" and waits for it without bound. It takes
// a lock for abandoned only when it names a process that no longer runs, or after 30 s: one left
// empty (its maker killed between making and writing it) would hold every write that long. A
// lock whose holder runs keeps a file lock on it, which the library checks before it removes
// one: so any lock that exists counts as stale here, and only one whose holder is gone goes.
bool settingsLockIsFree(const QString& settingsFile, int patienceMs) {
    QLockFile probe(settingsFile + QStringLiteral(".lock"));
    probe.setStaleLockTime(1);
    if (probe.tryLock(patienceMs)) {
        probe.unlock();
        return true;
    }
    // Only a lock another holds stops the write; a folder not made yet, or one that cannot be
    // written, is the library's to make or to report.
    return probe.error() != QLockFile::LockFailedError;
}

// Why the settings file cannot be written, in the system's words. The library reports only that
// a write failed: its steps are taken again with a stand-in file beside the real one, which goes.
QString writeFailureReason(const QString& settingsFile) {
    const std::filesystem::path file(QFile::encodeName(settingsFile).toStdString());
    try {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) throw std::system_error(error);
        std::uintmax_t size = 0;
        if (std::filesystem::exists(file, error)) {
            const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) throw std::system_error(errno, std::generic_category());
            ::close(fd);
            size = std::filesystem::file_size(file, error);
            if (error) size = 0;
        }
        // What the file holds and a block for the change; a file that large is no settings file.
        constexpr std::uintmax_t mostBytes = 1 << 20;
        CoreTolvan::AtomicFileWriter standIn(file, CoreTolvan::FileMode(0600));
        standIn.write(std::string(std::min(size, mostBytes) + 4096, '\n'));
    } catch (const std::system_error& failure) {
        return QString::fromStdString(failure.code().message());
    }
    return QStringLiteral("the cause is not known");
}

// A write waits this long for a lock a running program holds, then is kept and tried again.
constexpr int writePatienceMs = 250;
constexpr int retryIntervalMs = 1000;
constexpr int lastWritePatienceMs = 1000;

} // namespace

std::shared_ptr<Settings> Settings::standard() {
    static const std::shared_ptr<Settings> shared = std::make_shared<Settings>(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Tolvan/Tolvan.conf"));
    return shared;
}

Settings::Settings(const QString& filePath)
    : store_(std::make_unique<QSettings>(filePath, QSettings::NativeFormat)), retry_(new QTimer(this)) {
    // The library writes changes on its own at the next turn of the event loop, waiting for the
    // lock however long it is held; every write goes through writeToFile instead.
    store_->installEventFilter(this);
    retry_->setInterval(retryIntervalMs);
    connect(retry_, &QTimer::timeout, this, [this] {
        std::optional<QString> failed;
        {
            std::lock_guard lock(mutex_);
            // Only a lock is waited out: a failed write is tried again by the next change.
            if (waitingForLock_ && writeToFile(0, &failed) == Written::lockHeld) return;
            retry_->stop();
        }
        if (failed) reportWriteFailure(*failed);
    });
}

Settings::~Settings() {
    std::lock_guard lock(mutex_);
    // Changes the file does not hold yet wait for the lock, or for a write that can succeed.
    if (!waitingForLock_ && !failure_) return;
    std::optional<QString> failed;
    const Written written = writeToFile(lastWritePatienceMs, &failed);
    // Nobody is left to show it.
    if (failed) {
        CoreTolvan::log("The settings could not be written to %s: %s", store_->fileName().toUtf8().constData(),
                        failed->toUtf8().constData());
    }
    if (written == Written::lockHeld) {
        CoreTolvan::log("The settings could not be written to %s: another program still holds its lock",
                        store_->fileName().toUtf8().constData());
        // Its own end would write the changes, waiting for that lock without bound: it stays,
        // unwritten, for the rest of the process.
        QCoreApplication::removePostedEvents(store_.get(), QEvent::UpdateRequest);
        static std::mutex unwrittenMutex;
        static auto* const unwritten = new std::vector<std::unique_ptr<QSettings>>;
        std::lock_guard keep(unwrittenMutex);
        unwritten->push_back(std::move(store_));
    }
}

bool Settings::eventFilter(QObject* watched, QEvent* event) {
    if (watched == store_.get() && event->type() == QEvent::UpdateRequest) return true;
    return QObject::eventFilter(watched, event);
}

Settings::Written Settings::writeToFile(int patienceMs, std::optional<QString>* newFailure) {
    const QString path = store_->fileName();
    if (!settingsLockIsFree(path, patienceMs)) {
        if (!waitingForLock_) {
            CoreTolvan::log("The settings file %s is locked by another running program; the change is kept and "
                            "written once it is free",
                            path.toUtf8().constData());
        }
        waitingForLock_ = true;
        return Written::lockHeld;
    }
    waitingForLock_ = false;
    // The changes are the file's, shared by every settings object on it: one opened now writes
    // them as it opens, and its status is that write's own (an object keeps its first error for
    // good, so store_'s would tell nothing of a later write).
    const bool written = QSettings(path, QSettings::NativeFormat).status() != QSettings::AccessError;
    if (written) {
        failure_.reset();
        return Written::yes;
    }
    if (!failure_) {
        failure_ = writeFailureReason(path);
        if (newFailure) *newFailure = failure_;
    }
    return Written::failed;
}

void Settings::reportWriteFailure(const QString& reason) {
    const QString path = filePath();
    if (!isSignalConnected(QMetaMethod::fromSignal(&Settings::writeFailed))) {
        CoreTolvan::log("The settings could not be written to %s: %s; the changes stay until the end and are "
                        "written with the next one that can be",
                        path.toUtf8().constData(), reason.toUtf8().constData());
    }
    emit writeFailed(path, reason);
}

std::optional<QString> Settings::writeFailure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::optional<QString> Settings::writeKeptChanges() {
    std::lock_guard lock(mutex_);
    if (!failure_) return std::nullopt;
    if (writeToFile(writePatienceMs, nullptr) != Written::failed) return std::nullopt;
    return failure_;
}

QString Settings::filePath() const {
    std::lock_guard lock(mutex_);
    return store_->fileName();
}

void Settings::registerDefaults(const QVariantMap& defaults) {
    QStringList changed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            if (!store_->contains(it.key()) && registered_.value(it.key()) != it.value()) changed.append(it.key());
            registered_.insert(it.key(), it.value());
        }
    }
    for (const QString& key : changed) emit valueChanged(key);
}

void Settings::registerBundledDefaults() {
    registerDefaults(bundledDefaults());
}

QVariantMap Settings::bundledDefaults() {
    auto bytes = CoreTolvan::Bundle::data("DefaultPreferences", "plist");
    if (!bytes) throw std::runtime_error("DefaultPreferences: the property list is missing from the bundle");
    return parseDefaults(*bytes);
}

QVariantMap Settings::parseDefaults(std::string_view propertyList) {
    if (propertyList.size() > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("DefaultPreferences: the property list is too large");
    plist_t root = nullptr;
    plist_from_memory(propertyList.data(), static_cast<uint32_t>(propertyList.size()), &root);
    if (!root) throw std::runtime_error("DefaultPreferences: not a property list");
    const bool isDict = plist_get_node_type(root) == PLIST_DICT;
    const QVariant value = isDict ? fromPlist(root) : QVariant();
    plist_free(root);
    if (!isDict) throw std::runtime_error("DefaultPreferences: the property list is not a dictionary");

    const QVariantMap map = value.toMap();
    requireInteger(map, "jsonViewAutoExpansion", 0, 2);
    requireInteger(map, "autosaveSession", 0, 2);
    requireInteger(map, "proxyListenPort", 1, 65535);
    requireInteger(map, "proxyUpstreamPort", 0, 65535);
    const QVariant mb = map.value(QStringLiteral("proxyStreamMB"));
    const bool number = mb.typeId() == QMetaType::Double || mb.typeId() == QMetaType::LongLong;
    if (!number || !(mb.toDouble() >= 0) || !thresholdBytes(mb.toDouble()))
        throw std::runtime_error("DefaultPreferences: \"proxyStreamMB\" must be a non-negative number whose bytes "
                                 "fit a signed 64-bit integer");
    return map;
}

QVariant Settings::stored(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return store_->value(qkey(key));
}

QVariant Settings::registered(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return registered_.value(qkey(key));
}

QVariant Settings::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const QString k = qkey(key);
    QVariant v = store_->value(k);
    if (v.isValid()) return v;
    return registered_.value(k);
}

bool Settings::isStored(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return store_->contains(qkey(key));
}

void Settings::setObject(std::string_view key, const QVariant& value) {
    std::optional<QString> failed;
    {
        std::lock_guard lock(mutex_);
        if (value.isValid()) {
            store_->setValue(qkey(key), value);
        } else {
            store_->remove(qkey(key));
        }
        // Changes come in runs (a divider dragged): once one waits for the lock, the rest join it.
        if (writeToFile(waitingForLock_ ? 0 : writePatienceMs, &failed) == Written::lockHeld) {
            // The timer belongs to the settings' own thread.
            QMetaObject::invokeMethod(this, [this] {
                if (!retry_->isActive()) retry_->start();
            });
        }
    }
    // Outside the lock: receivers read the new value.
    if (failed) reportWriteFailure(*failed);
    emit valueChanged(qkey(key));
}

void Settings::remove(std::string_view key) {
    setObject(key, QVariant());
}

// A stored value that does not convert reads as the registered default, then as the empty value.

bool Settings::value(DefaultsKey<bool> key) const {
    if (auto v = toBool(stored(key.name))) return *v;
    return toBool(registered(key.name)).value_or(false);
}

std::int64_t Settings::value(DefaultsKey<std::int64_t> key) const {
    if (auto v = toInt64(stored(key.name))) return *v;
    return toInt64(registered(key.name)).value_or(0);
}

double Settings::value(DefaultsKey<double> key) const {
    if (auto v = toDouble(stored(key.name))) return *v;
    return toDouble(registered(key.name)).value_or(0.0);
}

std::string Settings::value(DefaultsKey<std::string> key) const {
    QVariant v = object(key.name);
    return v.isValid() ? v.toString().toStdString() : std::string();
}

std::optional<bool> Settings::value(DefaultsKey<std::optional<bool>> key) const {
    if (auto v = toBool(stored(key.name))) return v;
    return toBool(registered(key.name));
}

std::optional<JsonViewAutoExpansion> Settings::value(DefaultsKey<std::optional<JsonViewAutoExpansion>> key) const {
    // A stored integer that is not a raw value reads as no value, as the typed key asks.
    QVariant v = object(key.name);
    return toEnum<JsonViewAutoExpansion>(v);
}

std::optional<AutosaveSession> Settings::value(DefaultsKey<std::optional<AutosaveSession>> key) const {
    QVariant v = object(key.name);
    return toEnum<AutosaveSession>(v);
}

std::optional<std::vector<std::uint8_t>> Settings::value(
    DefaultsKey<std::optional<std::vector<std::uint8_t>>> key) const {
    QVariant v = object(key.name);
    if (!v.isValid()) return std::nullopt;
    const QByteArray bytes = v.toByteArray();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void Settings::setValue(DefaultsKey<bool> key, bool value) {
    setObject(key.name, QVariant(value));
}

void Settings::setValue(DefaultsKey<std::int64_t> key, std::int64_t value) {
    setObject(key.name, QVariant(static_cast<qlonglong>(value)));
}

void Settings::setValue(DefaultsKey<double> key, double value) {
    setObject(key.name, QVariant(value));
}

void Settings::setValue(DefaultsKey<std::string> key, const std::string& value) {
    setObject(key.name, QVariant(QString::fromStdString(value)));
}

void Settings::setValue(DefaultsKey<std::optional<bool>> key, std::optional<bool> value) {
    setObject(key.name, value ? QVariant(*value) : QVariant());
}

void Settings::setValue(DefaultsKey<std::optional<JsonViewAutoExpansion>> key,
                        std::optional<JsonViewAutoExpansion> value) {
    setObject(key.name, value ? QVariant(static_cast<qlonglong>(*value)) : QVariant());
}

void Settings::setValue(DefaultsKey<std::optional<AutosaveSession>> key, std::optional<AutosaveSession> value) {
    setObject(key.name, value ? QVariant(static_cast<qlonglong>(*value)) : QVariant());
}

void Settings::setValue(DefaultsKey<std::optional<std::vector<std::uint8_t>>> key,
                        const std::optional<std::vector<std::uint8_t>>& value) {
    if (!value) {
        setObject(key.name, QVariant());
        return;
    }
    setObject(key.name, QVariant(QByteArray(reinterpret_cast<const char*>(value->data()),
                                            static_cast<qsizetype>(value->size()))));
}

void Settings::reportFallback(std::string_view key, const QVariant& bad, const char* expected) const {
    const QString text = bad.toString();
    {
        std::lock_guard lock(mutex_);
        auto it = reported_.find(key);
        if (it != reported_.end() && it->second == text) return;
        reported_[std::string(key)] = text;
    }
    CoreTolvan::log("Setting \"%.*s\" holds \"%s\", not %s; using the default", static_cast<int>(key.size()),
                    key.data(), text.toUtf8().constData(), expected);
}

std::uint16_t Settings::checkedPort(std::string_view key) const {
    auto inRange = [](std::optional<std::int64_t> v) { return v && *v >= 0 && *v <= 65535; };
    const QVariant s = stored(key);
    if (s.isValid()) {
        auto v = toInt64(s);
        if (inRange(v)) return static_cast<std::uint16_t>(*v);
        reportFallback(key, s, "a port from 0 to 65535");
    }
    auto d = toInt64(registered(key));
    return inRange(d) ? static_cast<std::uint16_t>(*d) : 0;
}

std::uint16_t Settings::listenPort() const {
    return checkedPort(DefaultsKeys::proxyListenPort.name);
}

std::uint16_t Settings::upstreamPort() const {
    return checkedPort(DefaultsKeys::proxyUpstreamPort.name);
}

std::int64_t Settings::streamThresholdBytes() const {
    const auto key = DefaultsKeys::proxyStreamMB.name;
    const QVariant s = stored(key);
    if (s.isValid()) {
        if (auto bytes = thresholdBytes(toDouble(s))) return *bytes;
        reportFallback(key, s, "a number of megabytes whose bytes fit a signed 64-bit integer");
    }
    return thresholdBytes(toDouble(registered(key))).value_or(0);
}

std::int64_t Settings::harExportVersion() const {
    const std::string_view key = DefaultsKeys::harExportVersion.name;
    auto valid = [](std::optional<std::int64_t> v) { return v && (*v == 0 || *v == 1); };
    const QVariant s = stored(key);
    if (s.isValid()) {
        auto v = toInt64(s);
        if (valid(v)) return *v;
        reportFallback(key, s, "0 (HAR 1.1) or 1 (HAR 1.2)");
    }
    auto d = toInt64(registered(key));
    return valid(d) ? *d : 1;
}

} // namespace Quorvel
