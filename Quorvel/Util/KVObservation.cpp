/*
 * Watches dotted key paths from a QObject and calls a handler when a value along them changes. A
 * KVObservation owns one KVKeyPathNode per key path; the node resolves the path link by link and
 * subscribes to what announces each link's changes. A change re-reads its link, rebuilds the links
 * after it and ends in KVObservation::notify, which can drop equal values before it calls the
 * handler. KVMultiObervation and KVCollectionObservation add further handles on the object or
 * objects that the path ends at. Handlers may destroy the handle that calls them, so shared alive
 * flags are checked around callbacks.
 */
#include "Quorvel/Util/KVObservation.h"

#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"

#include <QMetaProperty>
#include <QSequentialIterable>

namespace Quorvel {

namespace {

// Flows are the objects window code follows most: their pointers and lists resolve from the start.
const bool flowPointersRegistered = (KVObservation::registerObjectPointer<Flow>(), true);

bool isNil(const QVariant& value) {
    if (!value.isValid()) return true;
    // A null object pointer is nil too.
    if (value.metaType().flags().testFlag(QMetaType::PointerToQObject))
        return *static_cast<QObject* const*>(value.constData()) == nullptr;
    return false;
}

bool sameValue(const QVariant& a, const QVariant& b) {
    const bool aNil = isNil(a);
    const bool bNil = isNil(b);
    // Two nils are equal even when one is an invalid variant and the other a typed null pointer,
    // which QVariant's own comparison would tell apart.
    if (aNil || bNil) return aNil && bNil;
    return a == b;
}

// What a key path is read from at each link.
enum class LinkKind {
    property,        // a Q_PROPERTY of an object
    settingsKey,     // a key of a Settings object (the rest of the path, dots included)
    dictionaryList,  // a store dictionary's value list
    dictionaryCount, // a store dictionary's length
    count,           // the length of the list the previous link read ("@count")
    missing,         // nothing to read: nil
};

FlowStore::FlowDictionary* dictionaryOf(FlowStore* store, const QString& key) {
    if (!store) return nullptr;
    if (key == QLatin1String("flows")) return &store->flows();
    if (key == QLatin1String("filteredFlows")) return &store->filteredFlows();
    return nullptr;
}

QVariant dictionaryValues(const FlowStore::FlowDictionary& dictionary) {
    // The list holds raw pointers and does not keep the flows alive.
    QObjectList list;
    list.reserve(static_cast<qsizetype>(dictionary.count()));
    for (const auto& flow : dictionary.values()) list.append(flow.get());
    return QVariant::fromValue(list);
}

QVariant dictionaryCount(const FlowStore::FlowDictionary& dictionary) {
    return QVariant::fromValue(static_cast<qsizetype>(dictionary.count()));
}

QVariant countOf(const QVariant& value) {
    // Nil has no length and stays nil, while an empty list gives 0.
    if (isNil(value)) return {};
    if (QMetaType::canConvert(value.metaType(), QMetaType::fromType<QObjectList>()))
        return QVariant::fromValue(value.value<QObjectList>().size());
    if (value.canView<QSequentialIterable>()) return QVariant::fromValue(value.value<QSequentialIterable>().size());
    return {};
}

// One link of a key path, as read from `object` at `components[index]`.
struct ResolvedLink {
    LinkKind kind = LinkKind::missing;
    QString key;
    // Left invalid for a dictionary list unless the caller asked for lists.
    QVariant value;
    qsizetype consumed = 1; // components this link stands for
    // Negative unless kind is property.
    int propertyIndex = -1;
    // Set together with dictionary, for the two dictionary kinds only.
    FlowStore* store = nullptr;
    FlowStore::FlowDictionary* dictionary = nullptr;
};

// `previous` is what the link before read; lists of a store are built only when `readLists`.
ResolvedLink resolveLink(QObject* object, const QStringList& components, qsizetype index, const QVariant& previous,
                         bool readLists) {
    ResolvedLink link;
    link.key = components[index];
    // Tested before the null check on object, because a list is not an object: in "items.@count"
    // the second link has a null object and takes the length from previous.
    if (index > 0 && link.key == QLatin1String("@count")) {
        link.kind = LinkKind::count;
        link.value = countOf(previous);
        link.consumed = components.size() - index;
        return link;
    }
    if (!object) {
        // Taking all remaining components ends the caller's loop, so a nil in mid-path leaves a
        // single missing link at the end.
        link.consumed = components.size() - index;
        return link;
    }
    if (auto* settings = qobject_cast<Settings*>(object)) {
        link.kind = LinkKind::settingsKey;
        // A settings key may contain dots, so the rest of the path is one key: "a.b" is looked up
        // whole, not as b of a.
        link.key = components.mid(index).join(QLatin1Char('.'));
        link.value = settings->object(link.key.toStdString());
        link.consumed = components.size() - index;
        return link;
    }
    if (auto* store = qobject_cast<FlowStore*>(object)) {
        if (auto* dictionary = dictionaryOf(store, link.key)) {
            link.store = store;
            link.dictionary = dictionary;
            qsizetype last = index;
            // "objcValues" stands for the list itself and is passed over:
            // "flows.objcValues.@count" moves last from 0 to 2 and reads the length, just as
            // "flows.@count" does with last at 1.
            if (last + 1 < components.size() && components[last + 1] == QLatin1String("objcValues")) ++last;
            link.kind = LinkKind::dictionaryList;
            if (last + 1 < components.size() && components[last + 1] == QLatin1String("@count")) {
                ++last;
                link.kind = LinkKind::dictionaryCount;
                link.value = dictionaryCount(*dictionary);
            } else if (readLists) {
                // Building the list visits every flow, so a subscribing node leaves it out and
                // finalValue builds it on demand.
                link.value = dictionaryValues(*dictionary);
            }
            link.consumed = components.size() - index; // nothing is read past a dictionary
            return link;
        }
    }
    const QMetaObject* meta = object->metaObject();
    // Keys of a store other than its two dictionaries arrive here too and are read as ordinary
    // properties.
    link.propertyIndex = meta->indexOfProperty(link.key.toUtf8().constData());
    if (link.propertyIndex < 0) {
        link.consumed = components.size() - index;
        return link;
    }
    link.kind = LinkKind::property;
    link.value = meta->property(link.propertyIndex).read(object);
    return link;
}

} // namespace

// Forwards a notify signal, whatever its arguments, to a function.
class KVSignalRelay : public QObject {
    Q_OBJECT
public:
    explicit KVSignalRelay(std::function<void()> call) : call_(std::move(call)) {}
public slots:
    void fire() {
        // The call may destroy this relay: it runs from a copy.
        auto call = call_;
        call();
    }

private:
    std::function<void()> call_;
};

// The links that one key path of a handle follows from its observee, each subscribed to the
// signal or callback that announces its changes.
class KVKeyPathNode {
public:
    KVKeyPathNode(KVObservation& owner, QObject* root, const QString& keyPath)
        : owner_(owner), components_(keyPath.split(QLatin1Char('.'))) {
        attachFrom(0, root, {});
        // The baseline that the first change will report as its old value.
        if (keepsOldValue()) cached_ = finalValue();
    }

    // The flag is lowered before the links go, so a callback that still arrives finds it false and
    // does not touch this node.
    ~KVKeyPathNode() {
        *alive_ = false;
        detachFrom(0);
    }

    // The value at the end of the key path; a store's list is built here, when asked.
    QVariant finalValue() const {
        if (links_.empty()) return {};
        const Link& last = links_.back();
        if (last.resolved.kind == LinkKind::dictionaryList) {
            // The dictionary pointer may be used only while the store lives, which the QPointer
            // tells; a store that is gone reads as nil.
            return last.store ? dictionaryValues(*last.resolved.dictionary) : QVariant();
        }
        return last.resolved.value;
    }

private:
    struct Link {
        ResolvedLink resolved;
        QPointer<QObject> object;
        QPointer<FlowStore> store;
        // Owned by the link: removing the link destroys the relay and with it the signal
        // connection.
        std::unique_ptr<KVSignalRelay> relay;
        QMetaObject::Connection connection;
        QMetaObject::Connection destroyedConnection;
        // Has a meaning only when resolved.dictionary is set.
        FlowStore::FlowDictionary::ObserverId observerId = 0;
    };

    bool keepsOldValue() const { return owner_.options().testFlag(KVOption::Old); }

    // Reads and subscribes links from component `index` on, starting at `object`.
    void attachFrom(qsizetype index, QObject* object, QVariant previous) {
        // For "a.b" the first pass reads a from the root and the second reads b from the object
        // that a held. If a is nil, the second pass adds a missing link that covers the rest.
        while (index < components_.size()) {
            Link link;
            link.resolved = resolveLink(object, components_, index, previous, false);
            link.object = object;
            // Callbacks remember this position, not the address of the link, which is moved into
            // the vector below and moves again when the vector grows. Links are added and removed
            // at the tail only, so a position stays right while its link exists.
            const std::size_t position = links_.size();
            // The root object (index 0) is not watched for destruction; objects reached through a
            // link are.
            subscribe(link, position, index > 0);
            index += link.resolved.consumed;
            previous = link.resolved.value;
            const bool more = index < components_.size();
            links_.push_back(std::move(link));
            object = more ? KVObservation::objectFromValue(previous) : nullptr;
        }
    }

    void subscribe(Link& link, std::size_t position, bool watchDestruction) {
        QObject* object = link.object.data();
        if (object && watchDestruction && link.resolved.kind != LinkKind::count) {
            // This connection has no receiver object that would end it along with the node.
            // detachFrom has to disconnect it, and the captured copy of the flag covers a call
            // that comes after the node is gone.
            link.destroyedConnection = QObject::connect(object, &QObject::destroyed, [this, position, alive = alive_] {
                if (*alive) objectGone(position);
            });
        }
        switch (link.resolved.kind) {
        case LinkKind::property: {
            const QMetaProperty property = object->metaObject()->property(link.resolved.propertyIndex);
            // A property without a notify signal is read but not followed: its new value is seen
            // only when an earlier link changes and the path is rebuilt.
            if (!property.hasNotifySignal()) break;
            link.relay = std::make_unique<KVSignalRelay>([this, position, alive = alive_] {
                if (*alive) linkChanged(position);
            });
            static const QMetaMethod fire =
                KVSignalRelay::staticMetaObject.method(KVSignalRelay::staticMetaObject.indexOfSlot("fire()"));
            // The signal is known only at run time, so it is connected by its QMetaMethod, which
            // needs a real slot as the other end; that is why the relay exists.
            link.connection = QObject::connect(object, property.notifySignal(), link.relay.get(), fire);
            break;
        }
        case LinkKind::settingsKey: {
            const QString key = link.resolved.key;
            link.connection = QObject::connect(static_cast<Settings*>(object), &Settings::valueChanged,
                                               [this, position, key, alive = alive_](const QString& changed) {
                                                   // The signal reports changes of all keys, so those
                                                   // of other keys are filtered out here.
                                                   if (*alive && changed == key) linkChanged(position);
                                               });
            break;
        }
        case LinkKind::dictionaryList:
        case LinkKind::dictionaryCount:
            link.store = link.resolved.store;
            // With Prior the dictionary is also asked to call before each change, so one edit can
            // arrive twice, told apart by isPrior.
            link.observerId = link.resolved.dictionary->addObserver(
                [this, position, alive = alive_](const CoreTolvan::OrderedDictionaryChange& change) {
                    if (*alive) dictionaryChanged(position, change);
                },
                owner_.options().testFlag(KVOption::Prior));
            break;
        // A count link is refreshed through the list link before it, and a missing link has
        // nothing to announce; both are replaced when an earlier link changes.
        default:
            break;
        }
    }

    void detachFrom(std::size_t position) {
        while (links_.size() > position) {
            Link& link = links_.back();
            // Disconnecting a connection that was not made does nothing, so the link's kind need
            // not be checked.
            QObject::disconnect(link.connection);
            QObject::disconnect(link.destroyedConnection);
            // A store's dictionaries go with the store: a gone store has nothing to remove.
            if (link.resolved.dictionary && link.store) link.resolved.dictionary->removeObserver(link.observerId);
            links_.pop_back();
        }
    }

    qsizetype componentIndex(std::size_t position) const {
        // A link that covers several components takes the whole rest of the path, so each link
        // that has another after it adds 1.
        qsizetype index = 0;
        for (std::size_t i = 0; i < position; ++i) index += links_[i].resolved.consumed;
        return index;
    }

    // The link at `position` changed: read it again, rebuild what follows, report.
    void linkChanged(std::size_t position) {
        Link& link = links_[position];
        const QVariant previous = position > 0 ? links_[position - 1].resolved.value : QVariant();
        const qsizetype index = componentIndex(position);
        // Only the value is taken over: the link still reads the same object, so its subscription
        // stays as it is.
        link.resolved.value = resolveLink(link.object.data(), components_, index, previous, false).value;
        // A copy, because attachFrom below may grow the vector and leave the reference to the link
        // dangling.
        const QVariant value = link.resolved.value;
        const qsizetype next = index + link.resolved.consumed;
        // The old tail must go before the new one is attached, as attachFrom appends and takes its
        // positions from the vector's size.
        detachFrom(position + 1);
        // The value is passed along as well as its object, since a following "@count" needs the
        // list itself.
        if (next < components_.size()) attachFrom(next, KVObservation::objectFromValue(value), value);
        report();
    }

    // The object that the link at `position` reads is being destroyed: it and what follows read nil.
    void objectGone(std::size_t position) {
        const qsizetype index = componentIndex(position);
        detachFrom(position);
        // The placeholder keeps its default kind, missing, and covers the rest of the path, so
        // finalValue reads nil. When an earlier link changes, it is replaced by links on the new
        // object.
        Link gone;
        gone.resolved.key = components_[index];
        gone.resolved.consumed = components_.size() - index;
        links_.push_back(std::move(gone));
        report();
    }

    void dictionaryChanged(std::size_t position, const CoreTolvan::OrderedDictionaryChange& change) {
        Link& link = links_[position];
        KVChange::Kind kind = KVChange::Kind::replacement;
        if (change.kind == CoreTolvan::OrderedDictionaryChange::Kind::insertion) kind = KVChange::Kind::insertion;
        if (change.kind == CoreTolvan::OrderedDictionaryChange::Kind::removal) kind = KVChange::Kind::removal;
        if (link.resolved.kind == LinkKind::dictionaryList) {
            // A to-many change says where it happened, not the lists before and after.
            KVChange out;
            out.kind = kind;
            out.isPrior = change.isPrior;
            // A replacement carries no index; insertions and removals do.
            if (kind != KVChange::Kind::replacement) out.index = change.index;
            if (!change.isPrior && kind == KVChange::Kind::replacement && owner_.options().testFlag(KVOption::New))
                out.newValue = dictionaryValues(*link.resolved.dictionary);
            owner_.notify(out);
            return;
        }
        if (change.isPrior) {
            KVChange prior;
            prior.isPrior = true;
            // The cache is read but not updated, so the call after the change still has the right
            // old value: as the count goes from 2 to 3, the prior call carries 2 and the later one
            // 2 and 3.
            if (keepsOldValue()) prior.oldValue = cached_;
            owner_.notify(prior);
            return;
        }
        link.resolved.value = dictionaryCount(*link.resolved.dictionary);
        report();
    }

    void report() {
        KVChange change;
        const QVariant now = finalValue();
        if (keepsOldValue()) {
            change.oldValue = cached_;
            // Updated before the handler runs, so a change made by the handler itself starts from
            // this value.
            cached_ = now;
        }
        if (owner_.options().testFlag(KVOption::New)) change.newValue = now;
        // Must stay the last step: the handler may destroy the owner and this node with it. The
        // callers of report() also touch no member after it.
        owner_.notify(change);
    }

    KVObservation& owner_;
    const QStringList components_;
    std::vector<Link> links_;
    QVariant cached_;
    // Copied into each callback, so it can be checked even after the node is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

KVObservation::KVObservation(QObject* observee, QStringList keyPaths, KVOptions options, bool testEquality,
                             Handler handler)
    : observee_(observee), keyPaths_(std::move(keyPaths)), testEquality_(testEquality), handler_(std::move(handler)),
      options_(options) {
    // Cleared in the member only; the parameter keeps the flag and is tested for the initial call
    // below.
    options_.setFlag(KVOption::Initial, false);
    // The comparison needs both values, so changes carry old and new even if the caller asked for
    // neither.
    if (testEquality_) options_ |= KVOption::New | KVOption::Old;
    if (observee) {
        for (const QString& keyPath : keyPaths_) chains_.push_back(std::make_unique<KVKeyPathNode>(*this, observee, keyPath));
    }
    if (options.testFlag(KVOption::Initial)) {
        // One call stands for every key path: only the first is read.
        KVChange initial;
        // Tests the caller's own options, so New added for the equality test does not put a value
        // into the initial call.
        if (options.testFlag(KVOption::New) && !chains_.empty()) {
            QVariant value = chains_.front()->finalValue();
            if (!isNil(value)) initial.newValue = std::move(value);
        }
        // Runs inside the constructor, before the caller has the handle, so the handler must not
        // count on it. It also runs for a null observee and is not followed by didNotify.
        handler_(initial);
    }
}

KVObservation::~KVObservation() {
    *alive_ = false;
    // The nodes refer back to this object, so they are destroyed while its members still exist.
    chains_.clear();
}

void KVObservation::invalidate() {
    if (deactivated_) return;
    deactivated_ = true;
    // Destroying the nodes ends their subscriptions; this may happen from inside the handler, as a
    // node does nothing more after notifying.
    chains_.clear();
}

void KVObservation::notify(const KVChange& change) {
    // A change that lacks either value, such as a prior call or a list insertion, cannot be
    // compared and goes through. An equal pair skips the handler but not didNotify.
    if (testEquality_ && change.oldValue && change.newValue && sameValue(*change.oldValue, *change.newValue)) {
        didNotify();
        return;
    }
    // The handler may destroy this handle (an owner replacing its observation).
    const std::shared_ptr<bool> alive = alive_;
    // The copy keeps the function alive while it runs, even if it destroys this handle and
    // handler_ with it.
    const Handler handler = handler_;
    handler(change);
    if (*alive) didNotify();
}

QVariant KVObservation::valueForKeyPath(QObject* object, const QString& keyPath) {
    const QStringList components = keyPath.split(QLatin1Char('.'));
    QVariant value;
    qsizetype index = 0;
    while (index < components.size()) {
        // The same walk as attachFrom without subscriptions; lists are built here, since the value
        // is handed straight to the caller.
        const ResolvedLink link = resolveLink(object, components, index, value, true);
        value = link.value;
        index += link.consumed;
        object = index < components.size() ? objectFromValue(value) : nullptr;
    }
    return value;
}

QObject* KVObservation::objectFromValue(const QVariant& value) {
    if (!value.isValid()) return nullptr;
    const QMetaType type = value.metaType();
    // Covers pointers to any QObject class; a null pointer comes back as null.
    if (type.flags().testFlag(QMetaType::PointerToQObject)) return *static_cast<QObject* const*>(value.constData());
    const QMetaType objectType = QMetaType::fromType<QObject*>();
    // Other types, such as smart pointers, resolve only if a conversion to QObject* is registered.
    if (QMetaType::canConvert(type, objectType)) {
        QObject* object = nullptr;
        if (QMetaType::convert(type, value.constData(), objectType, &object)) return object;
    }
    return nullptr;
}

std::optional<QObjectList> KVObservation::objectsFromValue(const QVariant& value) {
    if (!value.isValid()) return std::nullopt;
    if (value.metaType() == QMetaType::fromType<QObjectList>()) return value.value<QObjectList>();
    if (QMetaType::canConvert(value.metaType(), QMetaType::fromType<QObjectList>())) return value.value<QObjectList>();
    if (!value.canView<QSequentialIterable>()) return std::nullopt;
    QObjectList objects;
    const QSequentialIterable iterable = value.value<QSequentialIterable>();
    for (const QVariant& element : iterable) {
        QObject* object = objectFromValue(element);
        // One element that is null or not an object rejects the whole list. An empty list is still
        // a result, distinct from nullopt.
        if (!object) return std::nullopt;
        objects.append(object);
    }
    return objects;
}

// KVMultiObervation

KVMultiObervation::KVMultiObervation(QObject* observee, const QString& keyPath, QStringList subKeyPaths,
                                     KVOptions options, bool testEquality, Handler handler)
    : KVMultiObervation(NoInitialUpdate{}, observee, keyPath, std::move(subKeyPaths), options, testEquality,
                        std::move(handler)) {
    // During construction a call reaches this class's own version, even if a derived class has
    // another.
    updateSubObservation();
}

// Leaves the further handles unbuilt, so that KVCollectionObservation can run its own
// updateSubObservation once its base is complete.
KVMultiObervation::KVMultiObervation(NoInitialUpdate, QObject* observee, const QString& keyPath,
                                     QStringList subKeyPaths, KVOptions options, bool testEquality, Handler handler)
    : KVObservation(observee, QStringList{keyPath}, options, testEquality, std::move(handler)), keyPath_(keyPath),
      subKeyPaths_(std::move(subKeyPaths)), givenOptions_(options) {}

KVMultiObervation::~KVMultiObervation() = default;

KVOptions KVMultiObervation::subOptions() const {
    KVOptions options = givenOptions_;
    // Otherwise attaching to a new object would call the handler at once, in addition to the
    // change that led to it.
    options.setFlag(KVOption::Initial, false);
    return options;
}

void KVMultiObervation::updateSubObservation() {
    QObject* observed = observee();
    QObject* next = observed ? objectFromValue(valueForKeyPath(observed, keyPath_)) : nullptr;
    QObject* current = subObservation_ ? subObservation_->observee() : nullptr;
    if (next) {
        // The same object keeps its handle and subscriptions.
        if (next == current) return;
        subObservation_ = std::make_unique<KVObservation>(next, subKeyPaths_, subOptions(), testEquality(), handler());
    } else if (current) {
        subObservation_.reset();
    }
}

// KVCollectionObservation

KVCollectionObservation::KVCollectionObservation(QObject* observee, const QString& keyPath, QStringList subKeyPaths,
                                                 KVOptions options, bool testEquality, Handler handler)
    : KVMultiObervation(NoInitialUpdate{}, observee, keyPath, std::move(subKeyPaths), options, testEquality,
                        std::move(handler)) {
    updateSubObservation();
}

KVCollectionObservation::~KVCollectionObservation() = default;

void KVCollectionObservation::updateSubObservation() {
    QObject* observed = observee();
    std::optional<QObjectList> elements;
    if (observed) elements = objectsFromValue(valueForKeyPath(observed, keyPath()));
    if (!elements) {
        // No list at all clears the optional, while an empty list leaves an empty vector in it.
        subObservations_.reset();
        return;
    }
    std::vector<std::unique_ptr<KVObservation>> handles;
    handles.reserve(static_cast<std::size_t>(elements->size()));
    for (QObject* element : *elements) {
        // All handles are made anew on each update. An object that occurs twice in the list gets
        // two handles, so one change of it calls the handler twice.
        handles.push_back(std::make_unique<KVObservation>(element, subKeyPaths(), subOptions(), testEquality(), handler()));
    }
    // The old handles are released only now, after the new ones have subscribed.
    subObservations_ = std::move(handles);
}

} // namespace Quorvel

#include "KVObservation.moc"
