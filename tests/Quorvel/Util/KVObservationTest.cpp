// The observation handles over Q_PROPERTY notify signals, settings keys and the store's dictionaries.

#include "Quorvel/Util/KVObservation.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace {

using namespace Quorvel;

// These tests hang observation handles on a source, change the source and compare the changes that
// arrive. Observed is the usual source: its setters store the value and emit the notify signal at
// once, even for an equal value, so dropping a repeat is left to the handle. Recorder collects
// what a handler is given, in order of arrival. Single, nested and per-element handles are tried
// on Observed first, then settings keys and the flow store serve as sources. As Observed has
// Q_OBJECT inside a .cpp file, the generated .moc must be included at the end.
class Observed : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(Observed* child READ child WRITE setChild NOTIFY childChanged)
    Q_PROPERTY(QObjectList items READ items WRITE setItems NOTIFY itemsChanged)

public:
    QString name() const { return name_; }
    void setName(const QString& name) {
        name_ = name;
        emit nameChanged();
    }
    QVariant value() const { return value_; }
    void setValue(const QVariant& value) {
        value_ = value;
        emit valueChanged();
    }
    Observed* child() const { return child_; }
    void setChild(Observed* child) {
        child_ = child;
        emit childChanged();
    }
    QObjectList items() const { return items_; }
    void setItems(const QObjectList& items) {
        items_ = items;
        emit itemsChanged();
    }
    // One change that two observed properties announce.
    void setNameAndValue(const QString& name, const QVariant& value) {
        // Both fields are written before the first signal goes out, so a handler called for name
        // can already read the new value.
        name_ = name;
        value_ = value;
        emit nameChanged();
        emit valueChanged();
    }
    // Takes no KVChange, as the member function given to withTarget in the weak-target test; pings
    // counts its calls.
    void ping() { ++pings; }

    int pings = 0;

signals:
    void nameChanged();
    void valueChanged();
    void childChanged();
    void itemsChanged();

private:
    QString name_;
    QVariant value_;
    // Not owned: the test that sets a child keeps it itself, on the stack or in a unique_ptr.
    Observed* child_ = nullptr;
    QObjectList items_;
};

// The handler captures this, so a Recorder must stay in place and outlive the handles that use it.
// The tests declare it before the handle, which is therefore destroyed first.
struct Recorder {
    std::vector<KVChange> changes;
    KVObservation::Handler handler() {
        return [this](const KVChange& change) { changes.push_back(change); };
    }
};

TEST(KVObservation, InitialCallReadsOnlyTheFirstKeyPathAndOnlyWhenNewIsAsked) {
    Observed object;
    object.setName(QStringLiteral("first"));
    struct Case {
        const char* what;
        QStringList keyPaths;
        KVOptions options;
        // An empty optional stands for a change without a new value, which differs from a change
        // whose new value is an invalid QVariant.
        std::optional<QVariant> expected;
    };
    const std::vector<Case> cases = {
        {"no key paths: nothing registered, one empty call", {}, KVOption::Initial | KVOption::New, std::nullopt},
        {"Initial without New: an empty call", {"name"}, KVOption::Initial, std::nullopt},
        {"a nil value: an empty call", {"value", "name"}, KVOption::Initial | KVOption::New, std::nullopt},
        {"the first key path's value", {"name", "value"}, KVOption::Initial | KVOption::New, QVariant("first")},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        KVObservation handle(&object, c.keyPaths, c.options, true, recorder.handler());
        // One call per handle, not one per key path. In the third case the nil at "value" is not
        // replaced by the "first" that "name" could give: later key paths are not consulted.
        ASSERT_EQ(recorder.changes.size(), 1u) << c.what;
        EXPECT_FALSE(recorder.changes[0].oldValue) << c.what;
        EXPECT_EQ(recorder.changes[0].newValue, c.expected) << c.what;
    }
    Recorder none;
    // Without Initial the constructor calls nothing, even though New is asked for and the name has
    // a value.
    KVObservation withoutInitial(&object, {"name"}, KVOption::New, true, none.handler());
    EXPECT_TRUE(none.changes.empty());
}

TEST(KVObservation, EqualityTestDropsUnchangedValuesAndNilToNil) {
    Observed object;
    Recorder tested;
    Recorder untested;
    // The two handles differ in the equality test. The first compares old and new values to drop
    // repeats, and its changes carry both although no option asks for them; the second passes on
    // each signal with neither value.
    KVObservation equality(&object, {"name", "value"}, KVOption::none, true, tested.handler());
    KVObservation every(&object, {"name"}, KVOption::none, false, untested.handler());

    object.setName(QStringLiteral("a"));
    object.setName(QStringLiteral("a")); // equal: dropped by the tested handle
    object.setValue(QVariant());         // nil to nil: dropped
    object.setValue(QVariant(5));
    // Of four notifications two are left: the name changing to "a" and the value changing from nil
    // to 5.
    ASSERT_EQ(tested.changes.size(), 2u);
    EXPECT_EQ(tested.changes[0].oldValue, QVariant(QString()));
    EXPECT_EQ(tested.changes[0].newValue, QVariant("a"));
    EXPECT_EQ(tested.changes[1].newValue, QVariant(5));

    // Without the test every notification arrives, and only what was asked for is in it.
    ASSERT_EQ(untested.changes.size(), 2u);
    EXPECT_FALSE(untested.changes[0].oldValue);
    EXPECT_FALSE(untested.changes[0].newValue);
}

TEST(KVObservation, EachKeyPathIsItsOwnRegistration) {
    Observed object;
    Recorder recorder;
    KVObservation handle(&object, {"name", "value"}, KVOption::New, false, recorder.handler());
    object.setNameAndValue(QStringLiteral("n"), QVariant(1));
    // One call of the setter gives two changes, in the order of its signals. They are not merged,
    // so a handler on several key paths must expect to run more than once for one change.
    ASSERT_EQ(recorder.changes.size(), 2u);
    EXPECT_EQ(recorder.changes[0].newValue, QVariant("n"));
    EXPECT_EQ(recorder.changes[1].newValue, QVariant(1));
}

TEST(KVObservation, DottedKeyPathsFollowTheObjectInTheMiddle) {
    Observed root;
    Observed first;
    Observed second;
    first.setName(QStringLiteral("one"));
    second.setName(QStringLiteral("two"));
    root.setChild(&first);
    Recorder recorder;
    KVObservation handle(&root, {"child.name"}, KVOption::New | KVOption::Old, false, recorder.handler());

    first.setName(QStringLiteral("one again"));
    root.setChild(&second);
    first.setName(QStringLiteral("ignored: no longer on the path"));
    second.setName(QStringLiteral("two again"));
    root.setChild(nullptr);
    // The four are the rename of first, the switch to second, the rename of second and the removal
    // of the child. The rename of first after the switch is missing, as the handle had moved on to
    // second by then.
    ASSERT_EQ(recorder.changes.size(), 4u);
    EXPECT_EQ(recorder.changes[0].newValue, QVariant("one again"));
    // The switch counts as a change of the name although neither child was renamed: the old value
    // is read through the child that leaves, the new one through the child that comes.
    EXPECT_EQ(recorder.changes[1].oldValue, QVariant("one again"));
    EXPECT_EQ(recorder.changes[1].newValue, QVariant("two"));
    EXPECT_EQ(recorder.changes[2].newValue, QVariant("two again"));
    // New was asked for, so the optional is filled even when the path is broken; the QVariant
    // inside it is invalid and stands for nil.
    EXPECT_FALSE(recorder.changes[3].newValue->isValid());
    EXPECT_EQ(KVObservation::valueForKeyPath(&root, QStringLiteral("child.name")), QVariant());

    // An object on the path that goes away reads nil.
    auto dying = std::make_unique<Observed>();
    dying->setName(QStringLiteral("brief"));
    root.setChild(dying.get());
    // Setting the child has just announced "brief". Clearing it away leaves only what the
    // destruction below causes, where no setter runs and the handle has to notice the end of the
    // object itself.
    recorder.changes.clear();
    dying.reset();
    ASSERT_FALSE(recorder.changes.empty());
    EXPECT_FALSE(recorder.changes.back().newValue->isValid());
}

TEST(KVObservation, InvalidateEndsTheObservationOnceAndForAll) {
    Observed object;
    Recorder recorder;
    KVObservation handle(&object, {"name"}, KVOption::none, false, recorder.handler());
    handle.invalidate();
    // A second invalidate must do no harm, as owners may call it without knowing whether the
    // observation has already ended.
    handle.invalidate();
    EXPECT_TRUE(handle.isDeactivated());
    object.setName(QStringLiteral("unheard"));
    EXPECT_TRUE(recorder.changes.empty());

    // A handle that outlives its observee removes nothing and hears nothing.
    auto gone = std::make_unique<Observed>();
    KVObservation orphan(gone.get(), {"name"}, KVOption::none, false, recorder.handler());
    gone.reset();
    // The handle does not keep its observee alive, and observee() turns null once it is gone. The
    // handle's own destructor then runs at the end of the test with nothing left to disconnect.
    EXPECT_EQ(orphan.observee(), nullptr);
}

TEST(KVObservation, TargetHandlersHoldTheirTargetWeakly) {
    Observed object;
    auto target = std::make_unique<Observed>();
    // The target is passed as a plain pointer with a member function, and the handle does not
    // extend its life. After target.reset() the handle is still active on the object, so the next
    // change finds no one to call.
    auto handle = KVObservation::withTarget(&object, {"name"}, KVOption::none, true, target.get(), &Observed::ping);
    object.setName(QStringLiteral("a"));
    EXPECT_EQ(target->pings, 1);
    target.reset();
    object.setName(QStringLiteral("b")); // nothing to call, nothing breaks
}

TEST(KVObservation, AHandlerMayReplaceItsOwnHandle) {
    Observed object;
    std::unique_ptr<KVMultiObervation> handle;
    int calls = 0;
    // Without Initial nothing is called during construction, when the variable handle is still
    // empty. The first call comes from setChild below.
    handle = std::make_unique<KVMultiObervation>(&object, QStringLiteral("child"), QStringList{"name"}, KVOption::none,
                                                 false, [&](const KVChange&) {
                                                     ++calls;
                                                     // This destroys the handle, and the stored handler
                                                     // with it, in the middle of its own call. The handle
                                                     // must therefore touch none of its members once a
                                                     // handler has returned, unless it knows that it
                                                     // still exists.
                                                     handle.reset();
                                                 });
    Observed child;
    object.setChild(&child);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(handle, nullptr);
}

TEST(KVMultiObervation, MovesItsSubObservationWithTheIntermediateObject) {
    Observed root;
    Observed first;
    Observed second;
    root.setChild(&first);
    Recorder recorder;
    KVMultiObervation handle(&root, QStringLiteral("child"), {"name", "value"}, KVOption::Initial | KVOption::New, true,
                             recorder.handler());
    ASSERT_EQ(recorder.changes.size(), 1u);
    // The initial change carries the object in the middle, first, and not its name: the outer
    // observation is the one that reports it.
    EXPECT_EQ(KVObservation::objectFromValue(*recorder.changes[0].newValue), &first);
    ASSERT_NE(handle.subObservation(), nullptr);
    // Kept to tell by address whether the sub-observation was left alone or rebuilt.
    KVObservation* kept = handle.subObservation();

    root.setChild(&first); // the same instance: the equality test drops it and the sub-observation stays
    EXPECT_EQ(handle.subObservation(), kept);
    EXPECT_EQ(recorder.changes.size(), 1u);

    first.setName(QStringLiteral("heard"));
    EXPECT_EQ(recorder.changes.size(), 2u);

    root.setChild(&second);
    EXPECT_EQ(handle.subObservation()->observee(), &second);
    first.setName(QStringLiteral("not heard"));
    second.setValue(QVariant(3));
    // The count goes from 2 to 4: one change for the switch to second and one for its value. The
    // rename of first in between adds nothing, as its sub-observation is gone.
    EXPECT_EQ(recorder.changes.size(), 4u);

    root.setChild(nullptr);
    EXPECT_EQ(handle.subObservation(), nullptr);
    second.setName(QStringLiteral("not heard either"));
    // Removing the child is the fifth change. There is no sub-observation after it, so the rename
    // of second is not heard.
    EXPECT_EQ(recorder.changes.size(), 5u);
}

TEST(KVCollectionObservation, RebuildsOneHandlePerElementOnEveryChange) {
    Observed root;
    Observed a, b, c, d;
    root.setItems({&a, &b, &c});
    Recorder recorder;
    KVCollectionObservation handle(&root, QStringLiteral("items"), {"name"}, KVOption::none, true, recorder.handler());
    ASSERT_TRUE(handle.subObservations());
    EXPECT_EQ(handle.subObservations()->size(), 3u);
    // The object a stays the first element below, so a different address there shows that its
    // handle was made anew and not carried over.
    const KVObservation* before = handle.subObservations()->front().get();

    b.setName(QStringLiteral("b"));
    EXPECT_EQ(recorder.changes.size(), 1u);

    root.setItems({&a, &b, &c, &d});
    ASSERT_EQ(handle.subObservations()->size(), 4u);
    EXPECT_NE(handle.subObservations()->front().get(), before);
    d.setName(QStringLiteral("d"));
    // One change for the name of b, one for the new list and one for the name of d, which proves
    // that the added element is observed too.
    EXPECT_EQ(recorder.changes.size(), 3u);

    root.setItems({});
    // An empty list still has a collection of sub-observations, with nothing in it. A value that
    // is not a list, as below, has none, so callers can tell the two apart.
    ASSERT_TRUE(handle.subObservations());
    EXPECT_TRUE(handle.subObservations()->empty());
    root.setValue(QVariant(1)); // not a list at "value": none
    KVCollectionObservation notAList(&root, QStringLiteral("value"), {"name"}, KVOption::none, true, {});
    EXPECT_FALSE(notAList.subObservations());
}

TEST(KVObservation, SettingsKeysAreASource) {
    QTemporaryDir folder;
    // A settings file of its own in a temporary folder, so no value stored elsewhere decides what
    // the initial call reports.
    Settings settings(folder.filePath(QStringLiteral("s.conf")));
    settings.registerDefaults({{QStringLiteral("proxyAllowRemoteClients"), false}});
    Recorder recorder;
    KVObservation handle(&settings, {"proxyAllowRemoteClients"}, KVOption::Initial | KVOption::New, true,
                         recorder.handler());
    settings.setValue(DefaultsKeys::proxyAllowRemoteClients, false); // the same value: dropped
    settings.setValue(DefaultsKeys::proxyAllowRemoteClients, true);
    settings.setValue(DefaultsKeys::proxyListenPort, 8080); // another key
    // The initial call reports false from the registered default, as nothing has been stored yet.
    // Storing false explicitly leaves the value the same and is dropped, so the change to true is
    // the second and last.
    ASSERT_EQ(recorder.changes.size(), 2u);
    EXPECT_EQ(recorder.changes[0].newValue, QVariant(false));
    EXPECT_EQ(recorder.changes[1].newValue, QVariant(true));
}

TEST(KVObservation, TheStoresDictionariesAreASource) {
    auto queue = std::make_shared<CoreTolvan::SerialQueue>("test proxy queue");
    auto store = FlowStore::make(queue);
    Recorder counts;
    Recorder list;
    KVObservation count(store.get(), {"filteredFlows.objcValues.@count"}, KVOption::Initial | KVOption::New, true,
                        counts.handler());
    KVObservation values(store.get(), {"flows.objcValues"}, KVOption::Prior, false, list.handler());
    auto flow = [](std::int64_t id) {
        return Flow::make(id, Flow::HttpRequest::make("http://example.com/", "GET", {}, "HTTP/1.1"), std::nullopt);
    };
    // Both flows carry the id -1 and the store still keeps both, as the count of 2 below shows.
    std::vector<std::shared_ptr<Flow>> flows{flow(-1), flow(-1)};
    store->addFlows(flows, Flow::Origin::imported("file.har"));
    store->removeFlows({flows[0]});

    // The counts run 0, 1, 2, 1: the initial call, two insertions announced one by one although
    // addFlows got them together, and the removal.
    ASSERT_EQ(counts.changes.size(), 4u);
    EXPECT_EQ(counts.changes[0].newValue, QVariant::fromValue(qsizetype(0)));
    EXPECT_EQ(counts.changes[2].newValue, QVariant::fromValue(qsizetype(2)));
    EXPECT_EQ(counts.changes[3].newValue, QVariant::fromValue(qsizetype(1)));

    // Two insertions and one removal, each announced before and after; no lists are read.
    ASSERT_EQ(list.changes.size(), 6u);
    // The changes come in pairs, the announcement at even positions and the result at odd ones.
    // Position 3 is thus the finished second insertion, at index 1, and position 5 the finished
    // removal.
    EXPECT_TRUE(list.changes[0].isPrior);
    EXPECT_EQ(list.changes[1].kind, KVChange::Kind::insertion);
    EXPECT_EQ(list.changes[3].index, std::optional<std::size_t>(1));
    EXPECT_FALSE(list.changes[1].newValue);
    EXPECT_NE(list.changes[5].kind, KVChange::Kind::insertion);

    const auto all = KVObservation::objectsFromValue(KVObservation::valueForKeyPath(store.get(), "flows.objcValues"));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1);
    EXPECT_EQ(all->front(), flows[1].get());
}

TEST(KVObservation, SharedPointerValuesStandForTheirObjects) {
    // Registered before the first conversion, so that a QVariant holding a shared_ptr to a Flow,
    // or a vector of them, can be read as plain object pointers.
    KVObservation::registerObjectPointer<Flow>();
    auto flow = Flow::make(7, Flow::HttpRequest::make("http://example.com/a", "POST", {}, "HTTP/1.1"), std::nullopt);
    std::vector<std::shared_ptr<Flow>> flows{flow};
    EXPECT_EQ(KVObservation::objectFromValue(QVariant::fromValue(flow)), flow.get());
    const auto objects = KVObservation::objectsFromValue(QVariant::fromValue(flows));
    ASSERT_TRUE(objects);
    EXPECT_EQ(objects->front(), flow.get());
}

} // namespace

#include "KVObservationTest.moc"
