// Delivery plans of the event publishers: which subscribers may act on an
// event.  A part of grundel.cpp, included inside its unnamed namespace after
// what it uses (the originals, event views, text and priority tests) and
// before the publication that follows the plan.
#pragma once

// A publication serves the subscribers in decreasing priority, and an event
// subscriber acts when one of its triggers fires.  In a training loop most
// subscribers of the loop's events act once an epoch while the iteration
// events come at every step.  So when an event is published, the subscribers
// that may act on it are picked first: those with a trigger of the event's
// kind (its `when` and `what`), and those whose reaction cannot be told in
// advance (an own `receive`, a trigger set of another kind, a trigger of
// another class).  Only they have their priority read and are served, in the
// order a sort of all the subscribers would give them.
//
// The pick is made when a publication starts, like the order of the full sort:
// a subscriber that becomes able to act on an event while that event is being
// delivered (a trigger of its kind added, a `receive` of its own set on it or
// its class) acts from the next event on.  A subscriber picked acts as its
// triggers say when its turn comes.
//
// The pick is made afresh at every publication from the live objects, and
// nothing of it is kept: a plan kept between publications would have to
// recognise its subscribers and triggers again, and the addresses of freed
// objects are handed to new ones (a trigger swapped for another of a
// different kind lands at the old one's address).

// The item list of `set` when it is the library's ordered set itself, else
// nothing (any other container is walked as it is, without a plan).
std::optional<py::list> item_list(py::handle set) {
    if (!py::type::handle_of(set).is(originals().ordered_set))
        return std::nullopt;
    py::object items = set.attr("items"_id);
    if (!py::isinstance<py::list>(items))
        return std::nullopt;
    return py::reinterpret_borrow<py::list>(items);
}

// Whether the three trigger classes defined here still test events with their
// own `triggered`: only then can a plan tell their firing kinds in advance.
bool own_triggers() {
    const Originals& o = originals();
    return py::object(o.trigger_cls.attr("triggered"_id)).is(o.trigger_method) &&
           py::object(o.modulo_cls.attr("triggered"_id)).is(o.modulo_method) &&
           py::object(o.contains_cls.attr("triggered"_id)).is(o.contains_method);
}

// Whether `sub` may act on `event`: false only when its reaction is its
// triggers' and none of them is of the event's kind.
bool may_act(py::handle sub, const EventView& event) {
    const Originals& o = originals();
    if (!vkit::own_method(sub, "receive"_id, o.event_receive))
        return true;
    std::optional<py::list> triggers = item_list(sub.attr("triggers"_id));
    if (!triggers)
        return true;
    for (py::handle trigger : *triggers) {
        py::handle type = py::type::handle_of(trigger);
        if (!(type.is(o.trigger_cls) || type.is(o.modulo_cls) || type.is(o.contains_cls)))
            return true;  // its own test decides
        auto fields = py::reinterpret_borrow<py::tuple>(trigger);
        if (same_text(fields[0], event.when) && same_text(fields[1], event.what))
            return true;
    }
    return false;
}

// The subscribers of `self` that may act on `event`, in delivery order; or
// nothing when the publication must sort and serve every subscriber.
std::optional<std::vector<py::object>> planned_order(py::handle self, const EventView& event) {
    std::optional<py::list> members = item_list(self.attr("subscribers"_id));
    if (!members || !own_triggers())
        return std::nullopt;
    // A copy: a subscriber may change the set while it is served.
    std::vector<py::object> subs;
    subs.reserve(members->size());
    for (py::handle sub : *members)
        subs.push_back(py::reinterpret_borrow<py::object>(sub));
    // Highest priority first, ties in subscription order: the order of the full sort.
    std::vector<std::pair<double, py::object>> ranked;
    for (py::object& sub : subs) {
        if (!may_act(sub, event))
            continue;
        std::optional<double> priority = plain_priority(sub.attr("priority"_id));
        if (!priority)
            return std::nullopt;
        ranked.emplace_back(*priority, std::move(sub));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<py::object> order;
    order.reserve(ranked.size());
    for (auto& entry : ranked)
        order.push_back(std::move(entry.second));
    return order;
}
