#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace Quorvel {

class QuorvelCore;

// Writes its part of the session (rules, saved filters, inspector state) into the core's
// flowless session when asked, before the session is saved. An observer joins a core's table in
// its own constructor and leaves it only when destroyed; the core never keeps it alive.
class QuorvelCoreObserver {
public:
    QuorvelCoreObserver() = default;
    QuorvelCoreObserver(const QuorvelCoreObserver&) = delete;
    QuorvelCoreObserver& operator=(const QuorvelCoreObserver&) = delete;
    virtual ~QuorvelCoreObserver();

    virtual void sessionNeedUpdateWithCore(QuorvelCore& core) = 0;

    // The weak table of one core, in the order the observers joined. Main thread only.
    class Table : public std::enable_shared_from_this<Table> {
    public:
        void add(QuorvelCoreObserver* observer);
        void remove(QuorvelCoreObserver* observer);
        std::size_t count() const;
        bool contains(const QuorvelCoreObserver* observer) const;

        // Calls `call` on every member; members that leave meanwhile are skipped.
        template <typename Call>
        void forEach(Call&& call) {
            ++walking_;
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (QuorvelCoreObserver* member = members_[i]) call(*member);
            }
            if (--walking_ == 0) compact();
        }

    private:
        void compact();

        std::vector<QuorvelCoreObserver*> members_; // not owned
        unsigned walking_ = 0;
    };

private:
    std::vector<std::weak_ptr<Table>> tables_;
};

} // namespace Quorvel
