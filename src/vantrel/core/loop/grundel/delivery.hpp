// Delivery plans of the event publishers: which subscribers may act on each
// kind of loop event.  A part of grundel.cpp, included inside its unnamed
// namespace after what it uses (the originals, event views, text and priority
// tests) and before the publication that follows the plans.
#pragma once

// A publication serves the subscribers in decreasing priority, and an event
// subscriber acts when one of its triggers fires.  In a training loop most
// subscribers of the loop's events act once an epoch while the iteration
// events come at every step, and subscriptions and triggers rarely change.  So
// an event publisher keeps, per kind of event (its `when` and `what`), the
// subscribers that may act on it: those with a trigger of that kind, and those
// whose reaction cannot be told in advance (an own `receive`, a trigger of
// another class).  Only they have their priority read and are served, in the
// order a sort of all the subscribers would give them.
//
// The plan is checked against the live objects at every publication (the
// subscriber set, each subscriber's `receive` and its trigger set, item by
// item) and made again when anything differs; it holds no references, and its
// addresses are only compared with those of live objects.

// What a plan knows of one subscriber.
struct Shape {
    PyObject* subscriber = nullptr;
    bool own_receive = false;  // EventSubscriber's `receive`: its triggers decide
    PyObject* triggers = nullptr;
    PyObject* trigger_list = nullptr;  // the ordered set's item list
    std::vector<PyObject*> trigger_items;
};

struct KindPlan {
    py::object when, what;  // held, so that their addresses stay theirs
    std::vector<size_t> candidates;
};

struct Plan {
    std::vector<Shape> shapes;
    std::vector<KindPlan> kinds;
};

std::map<PyObject*, Plan>& plans() {
    static auto* held = new std::map<PyObject*, Plan>();
    return *held;
}

// The item list of `set` when it is the library's ordered set itself, else
// nothing (any other container is walked as it is, without a plan).
std::optional<py::list> item_list(py::handle set) {
    if (!py::type::handle_of(set).is(originals().ordered_set))
        return std::nullopt;
    py::object items = vkit::own_attr(set, "items"_id);
    if (!py::isinstance<py::list>(items))
        return std::nullopt;
    return py::reinterpret_borrow<py::list>(items);
}

Shape shape_of(py::handle sub) {
    Shape shape;
    shape.subscriber = sub.ptr();
    shape.own_receive = vkit::own_method(sub, "receive"_id, originals().event_receive);
    if (!shape.own_receive)
        return shape;
    py::object triggers = vkit::own_attr(sub, "triggers"_id);
    shape.triggers = triggers.ptr();
    if (std::optional<py::list> items = item_list(triggers)) {
        shape.trigger_list = items->ptr();
        shape.trigger_items = vkit::item_addresses(*items);
    }
    return shape;
}

// Whether `sub` still has the shape the plan recorded.
bool same_shape(py::handle sub, const Shape& shape) {
    if (sub.ptr() != shape.subscriber ||
        vkit::own_method(sub, "receive"_id, originals().event_receive) != shape.own_receive)
        return false;
    if (!shape.own_receive)
        return true;
    py::object triggers = vkit::own_attr(sub, "triggers"_id);
    if (triggers.ptr() != shape.triggers)
        return false;
    std::optional<py::list> items = item_list(triggers);
    return items && items->ptr() == shape.trigger_list && vkit::same_items(*items, shape.trigger_items);
}

// Whether the three trigger classes defined here still test events with their
// own `triggered`: only then can a plan tell their firing kinds in advance.
bool own_triggers() {
    const Originals& o = originals();
    return py::object(o.trigger_cls.attr("triggered"_id)).is(o.trigger_method) &&
           py::object(o.modulo_cls.attr("triggered"_id)).is(o.modulo_method) &&
           py::object(o.contains_cls.attr("triggered"_id)).is(o.contains_method);
}

// Whether `sub`, of the shape the plan checked, may act on events of the kind
// `when`_`what`.
bool may_act(py::handle sub, const Shape& shape, py::handle when, py::handle what) {
    if (!shape.own_receive || !shape.trigger_list)
        return true;
    const Originals& o = originals();
    for (py::handle trigger : py::reinterpret_borrow<py::list>(shape.trigger_list)) {
        py::handle type = py::type::handle_of(trigger);
        if (!(type.is(o.trigger_cls) || type.is(o.modulo_cls) || type.is(o.contains_cls)))
            return true;  // its own test decides at every event
        auto fields = py::reinterpret_borrow<py::tuple>(trigger);
        if (same_text(fields[0], when) && same_text(fields[1], what))
            return true;
    }
    return false;
}

// The subscribers of `self` that may act on `event`, in delivery order; or
// nothing when the publication must sort and serve every subscriber.
std::optional<std::vector<py::object>> planned_order(py::handle self, const EventView& event) {
    std::optional<py::list> members = item_list(vkit::own_attr(self, "subscribers"_id));
    if (!members || !own_triggers())
        return std::nullopt;
    auto& all = plans();
    if (all.size() > 4096 && all.find(self.ptr()) == all.end())
        all.clear();  // publishers of finished loops
    Plan& plan = all[self.ptr()];
    size_t count = members->size();
    std::vector<py::object> subs;
    for (py::handle sub : *members)
        subs.push_back(py::reinterpret_borrow<py::object>(sub));
    bool same = plan.shapes.size() == count;
    for (size_t i = 0; same && i < count; ++i)
        same = same_shape(subs[i], plan.shapes[i]);
    if (!same) {
        plan = Plan();
        for (const py::object& sub : subs)
            plan.shapes.push_back(shape_of(sub));
    }
    KindPlan* kind = nullptr;
    for (KindPlan& k : plan.kinds)
        if (k.when.is(event.when) && k.what.is(event.what))
            kind = &k;
    if (!kind) {
        plan.kinds.push_back({event.when, event.what, {}});
        kind = &plan.kinds.back();
        for (size_t i = 0; i < count; ++i)
            if (may_act(subs[i], plan.shapes[i], event.when, event.what))
                kind->candidates.push_back(i);
    }
    // Highest priority first, ties in subscription order: the order of the full sort.
    std::vector<std::pair<double, py::object>> ranked;
    for (size_t i : kind->candidates) {
        py::object sub = subs[i];
        std::optional<double> priority = plain_priority(vkit::own_attr(sub, "priority"_id));
        if (!priority)
            return std::nullopt;
        ranked.emplace_back(*priority, std::move(sub));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<py::object> order;
    for (auto& entry : ranked)
        order.push_back(std::move(entry.second));
    return order;
}
