#pragma once

#include <QFlags>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace Quorvel {

// What one notification says. Values are read through the same key path the handle observes;
// an absent value is nil (also an invalid QVariant counts as nil when values are compared).
struct KVChange {
    enum class Kind {
        setting,     // a value was assigned
        insertion,   // an element was added to an observed list at `index`
        removal,     // the element at `index` left an observed list
        replacement, // an observed list changed as a whole
    };
    Kind kind = Kind::setting;
    std::optional<QVariant> newValue;
    std::optional<QVariant> oldValue;
    std::optional<std::size_t> index;
    // Sent before the change, for handles that asked for it (only lists announce changes beforehand).
    bool isPrior = false;

    bool isEmpty() const { return kind == Kind::setting && !newValue && !oldValue && !index && !isPrior; }
};

enum class KVOption : unsigned {
    none = 0,
    New = 1,
    Old = 2,
    Initial = 4,
    Prior = 8,
};
Q_DECLARE_FLAGS(KVOptions, KVOption)

class KVKeyPathNode;

// Observes one object under one or more key paths and calls its handler for each change, on the
// thread that made the change (the main thread here). A key path is a dotted chain of
// Q_PROPERTY names whose notify signals carry the changes ("response.statusCode"); every link is
// followed, so replacing an object in the middle moves the observation along. Two sources besides
// plain properties: a `Settings` object observed under setting keys, and a `FlowStore` under
// "flows" and "filteredFlows" followed by "objcValues" (the value list, announced per insertion,
// removal or replacement) or "objcValues.@count" (its length).
//
// The handle holds the observee weakly and ends its observation when invalidated or destroyed.
// Owners keep handles in a unique_ptr field or list for as long as they want the notifications.
class KVObservation {
public:
    using Handler = std::function<void(const KVChange&)>;

    // With the option Initial the handler runs once before the constructor returns: with the value
    // at the first key path as the new value when New was asked too and that value is not nil,
    // else with an empty change. With `testEquality` a change whose old and new values are equal
    // is dropped (a change lacking either reaches the handler).
    KVObservation(QObject* observee, QStringList keyPaths, KVOptions options, bool testEquality, Handler handler);
    virtual ~KVObservation();
    KVObservation(const KVObservation&) = delete;
    KVObservation& operator=(const KVObservation&) = delete;

    // A handler that calls `method` of `target` (held weakly: once it is gone, nothing is called).
    // The method takes the change or nothing.
    template <typename Target, typename Method>
    static std::unique_ptr<KVObservation> withTarget(QObject* observee, QStringList keyPaths, KVOptions options,
                                                     bool testEquality, Target* target, Method method) {
        return std::make_unique<KVObservation>(observee, std::move(keyPaths), options, testEquality,
                                               targetHandler(target, method));
    }

    // Ends the observation now; later calls do nothing.
    void invalidate();
    bool isDeactivated() const { return deactivated_; }

    QObject* observee() const { return observee_.data(); }
    const QStringList& keyPaths() const { return keyPaths_; }

    // The value at a dotted key path, read the way the handles read it (nil as an invalid QVariant).
    static QVariant valueForKeyPath(QObject* object, const QString& keyPath);
    // The object a value refers to: a QObject pointer, or a std::shared_ptr to a QObject type whose
    // conversion was registered with registerObjectPointer.
    static QObject* objectFromValue(const QVariant& value);
    // The objects of a list value (a QObjectList, or any sequence of values objectFromValue takes);
    // nothing when the value is not a list of objects.
    static std::optional<QObjectList> objectsFromValue(const QVariant& value);
    // Lets std::shared_ptr<T> values (and lists of them) stand for their objects in key paths.
    template <typename T>
    static void registerObjectPointer() {
        static_assert(std::is_base_of_v<QObject, T>);
        if (!QMetaType::hasRegisteredConverterFunction<std::shared_ptr<T>, QObject*>()) {
            QMetaType::registerConverter<std::shared_ptr<T>, QObject*>([](const std::shared_ptr<T>& p) -> QObject* {
                return p.get();
            });
        }
        using List = std::vector<std::shared_ptr<T>>;
        if (!QMetaType::hasRegisteredConverterFunction<List, QObjectList>()) {
            QMetaType::registerConverter<List, QObjectList>([](const List& list) {
                QObjectList objects;
                objects.reserve(static_cast<qsizetype>(list.size()));
                for (const auto& p : list) objects.append(p.get());
                return objects;
            });
        }
    }

protected:
    // Called after each notification of the handle's own key paths, also when the equality test
    // dropped it.
    virtual void didNotify() {}

    template <typename Target, typename Method>
    static Handler targetHandler(Target* target, Method method) {
        static_assert(std::is_base_of_v<QObject, Target>);
        QPointer<Target> weak(target);
        return [weak, method](const KVChange& change) {
            Target* t = weak.data();
            if (!t) return;
            if constexpr (std::is_invocable_v<Method, Target*, const KVChange&>) {
                (t->*method)(change);
            } else {
                (t->*method)();
            }
        };
    }

    const Handler& handler() const { return handler_; }
    KVOptions options() const { return options_; }
    bool testEquality() const { return testEquality_; }

private:
    friend class KVKeyPathNode;
    void notify(const KVChange& change);

    QPointer<QObject> observee_;
    QStringList keyPaths_;
    bool testEquality_;
    Handler handler_;
    bool deactivated_ = false;
    // The registration options: the given ones without Initial, with New and Old for the equality test.
    KVOptions options_;
    // Cleared on destruction, for calls that may destroy the handle.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // One chain per key path, in order.
    std::vector<std::unique_ptr<KVKeyPathNode>> chains_;
};

// Observes the object found at `keyPath` (the intermediate object) under further key paths, and
// moves that observation whenever the intermediate object is replaced by another instance. The
// handler hears both the top-level changes and those of the intermediate object.
class KVMultiObervation : public KVObservation { // the name is spelt so on purpose
public:
    KVMultiObervation(QObject* observee, const QString& keyPath, QStringList subKeyPaths, KVOptions options,
                      bool testEquality, Handler handler);
    ~KVMultiObervation() override;

    template <typename Target, typename Method>
    static std::unique_ptr<KVMultiObervation> withTarget(QObject* observee, const QString& keyPath,
                                                         QStringList subKeyPaths, KVOptions options,
                                                         bool testEquality, Target* target, Method method) {
        return std::make_unique<KVMultiObervation>(observee, keyPath, std::move(subKeyPaths), options, testEquality,
                                                   targetHandler(target, method));
    }

    const QString& keyPath() const { return keyPath_; }
    const QStringList& subKeyPaths() const { return subKeyPaths_; }
    KVObservation* subObservation() const { return subObservation_.get(); }

    // Re-reads the intermediate object and moves the sub-observation when it changed.
    virtual void updateSubObservation();

protected:
    struct NoInitialUpdate {};
    KVMultiObervation(NoInitialUpdate, QObject* observee, const QString& keyPath, QStringList subKeyPaths,
                      KVOptions options, bool testEquality, Handler handler);
    void didNotify() override { updateSubObservation(); }
    // The options for handles on intermediate objects: the given ones without Initial.
    KVOptions subOptions() const;

private:
    QString keyPath_;
    QStringList subKeyPaths_;
    KVOptions givenOptions_;
    std::unique_ptr<KVObservation> subObservation_;
};

// Observes every element of the list found at `keyPath` under the sub key paths. Every
// notification of the list, whatever its kind, drops all element handles and makes new ones.
class KVCollectionObservation : public KVMultiObervation {
public:
    KVCollectionObservation(QObject* observee, const QString& keyPath, QStringList subKeyPaths, KVOptions options,
                            bool testEquality, Handler handler);
    ~KVCollectionObservation() override;

    template <typename Target, typename Method>
    static std::unique_ptr<KVCollectionObservation> withTarget(QObject* observee, const QString& keyPath,
                                                               QStringList subKeyPaths, KVOptions options,
                                                               bool testEquality, Target* target, Method method) {
        return std::make_unique<KVCollectionObservation>(observee, keyPath, std::move(subKeyPaths), options,
                                                         testEquality, targetHandler(target, method));
    }

    // None when the value is not a list of objects (or the observee is gone).
    const std::optional<std::vector<std::unique_ptr<KVObservation>>>& subObservations() const {
        return subObservations_;
    }

    void updateSubObservation() override;

private:
    std::optional<std::vector<std::unique_ptr<KVObservation>>> subObservations_;
};

} // namespace Quorvel

Q_DECLARE_OPERATORS_FOR_FLAGS(Quorvel::KVOptions)
