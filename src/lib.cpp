// The module _holvek_core and its one class, Container. Each method binds and
// converts its arguments, takes the container's lock for the work on its state,
// releases it, builds the Python result, and leaves through the failure boundary.
// A new method needs its Signature (below) if it takes arguments, its function, its
// entry in container_methods, and its work on the state in ContainerInner
// (core/state.hpp): docs/design.md, "Where to make a change", lists every place.
#include <Python.h>

#include <cstdint>
#include <new>
#include <utility>

#include "core/key_objects.hpp"
#include "core/lock.hpp"
#include "core/process_state.hpp"
#include "core/state.hpp"
#include "interop/call.hpp"
#include "interop/convert.hpp"
#include "interop/failure.hpp"
#include "interop/inlining.hpp"
#include "interop/module_state.hpp"
#include "interop/results.hpp"
#include "interop/runtime.hpp"
#include "interop/text.hpp"

namespace holvek {

namespace {

// What a container holds beyond the object's header.
struct ContainerData {
  // Set once `module` and `inner` are constructed. An instance made without the
  // constructor (by object.__new__, after replacing __new__ on the class) has zeroed
  // memory, and is refused by every method; its `inner` is never touched.
  bool constructed;
  // The next container whose release waits for this thread's outer release to
  // finish (container_dealloc); meaningful only while this one waits.
  PyObject* release_next;
  // The module whose type made this container, held so that its state outlives the
  // container, and that state.
  Ref module;
  ModuleState* state;
  GuardedInner inner;
};

#if HOLVEK_ABI3T
// abi3t hides the object's header and its size, which differ between the GIL and the
// free-threaded interpreters: the type asks for its data beyond whatever the header is
// (a negative basicsize), and the interpreter says where that data is. The type takes
// no subclasses, so an instance's own type is the one that holds the data.
constexpr int kContainerBasicSize = -static_cast<int>(sizeof(ContainerData));
inline ContainerData* container_data(PyObject* self) noexcept {
  return static_cast<ContainerData*>(PyObject_GetTypeData(self, Py_TYPE(self)));
}
#else
struct ContainerObject {
  PyObject_HEAD
  ContainerData data;
};
constexpr int kContainerBasicSize = static_cast<int>(sizeof(ContainerObject));
inline ContainerData* container_data(PyObject* self) noexcept {
  return &reinterpret_cast<ContainerObject*>(self)->data;
}
#endif

void container_dealloc(PyObject* self);

constexpr const char* kProviderParams[] = {"key", "callable", "singleton", "is_async", "dep_keys"};
constexpr const char* kKeyParam[] = {"key"};
constexpr const char* kKeysParam[] = {"keys"};
constexpr const char* kSetCachedParams[] = {"key", "value"};

constexpr Signature kNew{"Container.__new__()", nullptr, 0};
constexpr Signature kRegister{"Container.register_provider()", kProviderParams, 5};
constexpr Signature kSetOverride{"Container.set_override()", kProviderParams, 5};
constexpr Signature kResolve{"Container.resolve()", kKeyParam, 1};
constexpr Signature kResolveMany{"Container.resolve_many()", kKeysParam, 1};
constexpr Signature kResolveManyPlan{"Container.resolve_many_plan()", kKeysParam, 1};
constexpr Signature kGetProviderInfo{"Container.get_provider_info()", kKeyParam, 1};
constexpr Signature kGetCached{"Container.get_cached()", kKeyParam, 1};
constexpr Signature kSetCached{"Container.set_cached()", kSetCachedParams, 2};

Ref none() { return Ref::borrow(Py_None); }

// The hold a method keeps on its container for the call. The interpreter hands a
// method `self` borrowed from whatever holds the arguments (the `args` tuple of a
// functools.partial over a method descriptor, which partial.__setstate__ replaces), and
// the Python code a call runs (providers, an argument's own methods, finalisers, other
// threads while it waits for the lock) can release that holder: the container, its lock
// and its maps must outlive the call. Taken by every path that can run such code; its
// release, which may be the container's last, comes after the boundary has made the
// result. The short paths that run no Python code (a cached instance of a key
// object the container remembers, a one-key lookup that takes an idle lock) go without.
inline Ref hold_self(PyObject* self) noexcept { return Ref::borrow(self); }

// Whether `type` is a Container type, of any module object of this module.
bool is_container_type(PyTypeObject* type) noexcept {
  return (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) != 0 &&
         PyType_GetSlot(type, Py_tp_dealloc) == reinterpret_cast<void*>(container_dealloc);
}

// The interpreter calls a method only with an instance of the type that lists it, as
// its method descriptors check; the test here is for the general paths alone.
Outcome<ContainerData*> container_of(PyObject* self) {
  if (!is_container_type(Py_TYPE(self)))
    return PendingError::lazy(PyExc_TypeError, type_mismatch(self, "Container"));
  auto* c = container_data(self);
  if (!c->constructed)
    return PendingError::lazy(PyExc_TypeError, "Container object is not initialised: it was made without the Container constructor");
  return c;
}

// The arguments of register_provider and set_override, converted: what the meta is
// made of. The meta itself is made under the container's lock, from the container's
// pool (core/meta_pool.hpp).
struct MetaArguments {
  KeyView key;
  PyObject* callable = nullptr;
  bool singleton = false;
  bool is_async = false;
  KeyViews dep_keys;
  ProviderMeta::Size size;

  MetaRef make(ContainerInner& state) const {
    return ProviderMeta::make(state.metas, key, callable, singleton, is_async, dep_keys.data(), dep_keys.size(),
                              size);
  }
};

// What the views and the callable of MetaArguments live in until the meta is made, on
// the general path, which may wait for the lock: the key's holder, copies of the
// dep_keys and a reference to the callable. The common shape holds nothing: its views
// point into the arguments, and it is taken only when the lock is taken without a wait,
// during which no Python code runs that could release them.
struct HeldArguments {
  TextArg key;
  std::vector<Key> dep_keys;
  Ref callable;
};

// The size of the meta for a key and dep_keys (ProviderMeta::measure), or the refusal
// of a registration that passes one of its limits: more text than the meta's 32-bit
// offsets reach, or text within that limit that, with the places of the dep_keys, takes
// more bytes than the address space holds (a 32-bit build), refused as memory the meta
// cannot have.
Outcome<ProviderMeta::Size> meta_size(KeyView key, const KeyViews& dep_keys) {
  const ProviderMeta::Size size = ProviderMeta::measure(key, dep_keys.data(), dep_keys.size());
  switch (size.passed) {
    case ProviderMeta::Limit::none:
      return size;
    case ProviderMeta::Limit::offsets:
      return PendingError::lazy(PyExc_OverflowError,
                                "key and dep_keys too large: together they may hold at most 4294967295 bytes of "
                                "UTF-8 text, in fewer than 4294967295 dep_keys");
    case ProviderMeta::Limit::address_space:
      break;
  }
  return PendingError::lazy(PyExc_MemoryError, "key and dep_keys too large for the memory of one provider");
}

// The common shape of a registration: `self` a Container whose lock is taken without a
// wait, the five arguments by position, the key an exact str, the flags exact bools and
// dep_keys an exact list or tuple of exact str, every text in the UTF-8 form the
// interpreter caches. Read without running Python code and without copying a text
// before the meta holds it. The container, or nullptr for any other shape, which the
// general binding and conversion then handle and report; the shape's only failure is a
// key and dep_keys too large for a meta.
Outcome<ContainerData*> simple_provider_arguments(PyObject* self, const CallArgs& args, MetaArguments& out) {
  auto* container = container_data(self);
  if (!container->constructed) return nullptr;
  if (args.has_keywords() || args.positional_count() != 5) return nullptr;
  if (container->inner.lock.would_wait()) return nullptr;
  PyObject* a[5];
  args.first_positionals(a, 5);
  // A text without UTF-8 form fails here as the general path would, in its order, and
  // is reported as it is: its exception may have run Python code (cached_utf8).
  auto other_shape = []() -> Outcome<ContainerData*> {
    if (PyErr_Occurred()) return take_over_exception();
    return nullptr;
  };
  if (Py_TYPE(a[0]) != &PyUnicode_Type) return nullptr;
  if (!cached_utf8(a[0], out.key)) return other_shape();
  if (!exact_flag(a[2], out.singleton) || !exact_flag(a[3], out.is_async)) return nullptr;
  if (!cached_key_views(a[4], out.dep_keys)) return other_shape();
  out.size = ProviderMeta::measure(out.key, out.dep_keys.data(), out.dep_keys.size());
  if (out.size.passed != ProviderMeta::Limit::none) return meta_size(out.key, out.dep_keys).error();
  out.callable = a[1];
  return container;
}

// Any shape of the arguments of register_provider or set_override, through the binding
// and the conversions, which report what they refuse in their order.
Outcome<ContainerData*> general_provider_arguments(const Signature& sig, PyObject* self, const CallArgs& args,
                                                     MetaArguments& out, HeldArguments& held) {
  PyObject* a[5];
  HOLVEK_TRY(bind_arguments(sig, args, a));
  // The values are bound borrowed, and converting them may run Python code (a numpy
  // boolean's __bool__, a sequence's __len__ and __iter__). Given by keyword through an
  // argument tuple and dict, the dict may be their only other holder, and that code can
  // reach it (the collector's referrers): they are held until they are converted, and
  // the callable until the meta holds it.
  const Ref bound[5] = {Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), Ref::borrow(a[3]),
                        Ref::borrow(a[4])};
  HOLVEK_ASSIGN(ContainerData * container, container_of(self));
  HOLVEK_ASSIGN(held.key, to_key(a[0], "key"));
  HOLVEK_ASSIGN(out.singleton, to_flag(a[2], "singleton"));
  HOLVEK_ASSIGN(out.is_async, to_flag(a[3], "is_async"));
  HOLVEK_ASSIGN(held.dep_keys, to_key_list(a[4], "dep_keys"));
  out.key = held.key.view();
  out.dep_keys.assign(held.dep_keys);
  HOLVEK_ASSIGN(out.size, meta_size(out.key, out.dep_keys));
  held.callable = bound[1].clone();
  out.callable = a[1];
  return container;
}

// Makes the meta under the container's lock and has `store(state, provider)` put it in
// place; what that displaces is released before the lock is.
template <class Store>
Status store_in(ContainerData* container, const MetaArguments& arg, Store& store) {
  return locked(container->inner, [&](ContainerInner& state) {
    Provider replaced = store(state, Provider{arg.make(state), Ref()});
    return Done{};  // `replaced` is released here, after the map holds the new entry
  });
}

template <class Store>
HOLVEK_NOINLINE Status store_converted(const Signature& sig, PyObject* self, const CallArgs& args, Store& store) {
  MetaArguments arg;
  HeldArguments held;
  HOLVEK_ASSIGN(ContainerData * container, general_provider_arguments(sig, self, args, arg, held));
  return store_in(container, arg, store);
}

// register_provider and set_override: the common shape directly, any other converted.
template <class Store>
Status store_provider(const Signature& sig, PyObject* self, const CallArgs& args, Store store) {
  MetaArguments arg;
  HOLVEK_ASSIGN(ContainerData * container, simple_provider_arguments(self, args, arg));
  if (container == nullptr) return store_converted(sig, self, args, store);
  return store_in(container, arg, store);
}

// One key argument and the container.
struct KeyArgument {
  ContainerData* container;
  PyObject* object;  // the key as given, borrowed for the call
  TextArg key;
};

Outcome<KeyArgument> key_argument(const Signature& sig, PyObject* self, const CallArgs& args) {
  PyObject* a[1];
  HOLVEK_TRY(bind_arguments(sig, args, a));
  HOLVEK_ASSIGN(ContainerData * c, container_of(self));
  HOLVEK_ASSIGN(TextArg key, to_key(a[0], "key"));
  return KeyArgument{c, a[0], std::move(key)};
}

struct KeysArgument {
  ContainerData* container;
  std::vector<Key> keys;
};

Outcome<KeysArgument> keys_argument(const Signature& sig, PyObject* self, const CallArgs& args) {
  PyObject* a[1];
  HOLVEK_TRY(bind_arguments(sig, args, a));
  const Ref held = Ref::borrow(a[0]);  // as in general_provider_arguments: its __len__ and __iter__ run
  HOLVEK_ASSIGN(ContainerData * c, container_of(self));
  HOLVEK_ASSIGN(std::vector<Key> keys, to_key_list(a[0], "keys"));
  return KeysArgument{c, std::move(keys)};
}

// The common shape of a one-key call: `self` a Container, and the key alone, given by
// position or as the keyword `key` (in the vector calling convention, see
// CallArgs::sole_keyword), an exact str, returned borrowed. nullptr for any other
// shape, which the general binding and conversion handle and report.
inline PyObject* sole_str_argument(PyObject* self, const CallArgs& args) noexcept {
  auto* c = container_data(self);
  if (!c->constructed) return nullptr;
  PyObject* arg = nullptr;
  if (!args.has_keywords()) {
    if (args.positional_count() != 1) return nullptr;
    arg = args.positional(0);
  } else {
    arg = args.sole_keyword(c->state->key_name);
    if (arg == nullptr) return nullptr;
  }
  return Py_TYPE(arg) == &PyUnicode_Type ? arg : nullptr;
}
#if HOLVEK_ABI3T
// The same, for resolve(), setting `data` to the container's data either way: on abi3t
// the interpreter finds that data, a call that resolve() then makes once.
HOLVEK_ALWAYS_INLINE PyObject* sole_str_argument(PyObject* self, const CallArgs& args, ContainerData*& data) noexcept {
  data = container_data(self);
  if (!data->constructed) return nullptr;
  PyObject* arg = nullptr;
  if (!args.has_keywords()) {
    if (args.positional_count() != 1) return nullptr;
    arg = args.positional(0);
  } else {
    arg = args.sole_keyword(data->state->key_name);
    if (arg == nullptr) return nullptr;
  }
  return Py_TYPE(arg) == &PyUnicode_Type ? arg : nullptr;
}
#endif

// A method of one key: `work(inner, key)` returns the method's Outcome<Ref>. The common
// shape views the key's text without holding the key object, and `work` reads the text
// once it has taken the lock: that shape is taken only when taking the lock runs no
// Python code. A wait for another thread lets Python code run, which may release the
// key object (emptying the caller's keyword dict, or the dict that an argument array
// was borrowed from): such a call takes the general path, whose conversion holds the
// key. A key of that shape without UTF-8 text fails as the general path would; the
// making of its exception may have run Python code (a collection, see cached_utf8)
// that released the container and the arguments, and neither is read again.
template <class Work>
PyObject* one_key_method(const Signature& sig, PyObject* self, const CallArgs& args, Work&& work) {
  if (PyObject* arg = sole_str_argument(self, args)) {
    KeyView key;
    if (cached_utf8(arg, key)) {
      GuardedInner& inner = container_data(self)->inner;
      if (!inner.lock.would_wait()) return run_boundary(FailureSource::of_object(self), [&] { return work(inner, key); });
    } else if (PyErr_Occurred()) {
      return run_boundary(FailureSource::of_object(self), []() -> Outcome<Ref> { return take_over_exception(); });
    }
  }
  const Ref held = hold_self(self);  // the general path may wait for the lock
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    HOLVEK_ASSIGN(KeyArgument arg, key_argument(sig, self, args));
    return work(arg.container->inner, arg.key.view());
  });
}

// A method of one key list: `work(state, keys)` returns the instances for the list.
template <class Work>
PyObject* key_list_method(const Signature& sig, PyObject* self, const CallArgs& args, Work&& work) {
  const Ref held = hold_self(self);
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    HOLVEK_ASSIGN(KeysArgument arg, keys_argument(sig, self, args));
    HOLVEK_ASSIGN(std::vector<Ref> results,
                  locked(arg.container->inner, [&](ContainerInner& state) { return work(state, arg.keys); }));
    return list_of(std::move(results));  // built after the lock is released
  });
}


PyObject* register_provider(PyObject* self, const CallArgs& args) {
  const Ref held = hold_self(self);  // the replaced provider's release runs Python code
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    HOLVEK_TRY(store_provider(kRegister, self, args, [](ContainerInner& state, Provider&& provider) {
      return state.register_provider(std::move(provider));
    }));
    return none();
  });
}

PyObject* set_override(PyObject* self, const CallArgs& args) {
  const Ref held = hold_self(self);
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    // Without an open layer the new provider comes back and is released at once.
    HOLVEK_TRY(store_provider(kSetOverride, self, args, [](ContainerInner& state, Provider&& provider) {
      return state.set_override(std::move(provider));
    }));
    return none();
  });
}


// The paths of resolve() other than a cached instance are kept out of line, so that the
// short path that calls them keeps a small frame.

// resolve() of a key object the memo knows now, its entry without an instance.
HOLVEK_NOINLINE PyObject* resolve_remembered_key(PyObject* self, GuardedInner& inner, const KeyMemo::Slot& slot) {
  const Ref held = hold_self(self);
  return run_boundary(FailureSource::of_object(self), [&] { return resolve_remembered(inner, slot); });
}

#if HOLVEK_GIL_PATHS
// resolve() of an exact str key the memo does not know, its entry found with the lock
// idle and nothing run since (see resolve_key), without an instance.
HOLVEK_NOINLINE PyObject* resolve_found_key(PyObject* self, GuardedInner& inner, PyObject* key, KeyView text,
                                            Provider* entry) {
  const Ref held = hold_self(self);
  return run_boundary(FailureSource::of_object(self), [&] { return resolve_found_idle(inner, key, text, entry); });
}
#endif

// resolve() of an exact str key the memo does not know now. With the lock idle and the
// key's UTF-8 form cached, its entry is found without taking the lock, as the memo's
// slots are read (remembered()): no call of the container is under way, and nothing
// here runs Python code (the release of the key object that the memo's slot held
// before, an exact str, runs none either). A cached instance is then returned at once.
// Every key object found is remembered, made for the call or not: its reference count
// cannot tell a key that the caller will pass again (a functools.partial over resolve,
// a tuple given by `*args`, whose items the call borrows) from one made for this call
// alone.
HOLVEK_NOINLINE PyObject* resolve_key(PyObject* self, GuardedInner& inner, PyObject* key) {
#if HOLVEK_GIL_PATHS
  if (inner.lock.idle()) {
    KeyView text;
    if (cached_utf8(key, text)) {
      Provider* entry = inner.state.find_provider(text);
      if (classify_entry(entry) == EntryKind::cached) {
        inner.state.memo.remember(key, key, text, entry, inner.state.generation);
        return entry->cached.clone().release();
      }
      return resolve_found_key(self, inner, key, text, entry);
    }
    // A key without UTF-8 text fails as the general path would; making its exception
    // may have run Python code that released the container (one_key_method).
    if (PyErr_Occurred())
      return run_boundary(FailureSource::of_object(self), []() -> Outcome<Ref> { return take_over_exception(); });
  }
#endif
  const Ref held = hold_self(self);
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    HOLVEK_ASSIGN(TextArg text, to_key(key, "key"));
    return resolve_remembering(inner, key, text);
  });
}

// resolve() of any other call shape: the general binding and conversion.
HOLVEK_NOINLINE PyObject* resolve_bound(PyObject* self, const CallArgs& args) {
  const Ref held = hold_self(self);
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    HOLVEK_ASSIGN(KeyArgument arg, key_argument(kResolve, self, args));
    GuardedInner& inner = arg.container->inner;
    if (Py_TYPE(arg.object) != &PyUnicode_Type) return resolve_text(inner, arg.key.view());
    return resolve_remembering(inner, arg.object, arg.key);
  });
}

#if HOLVEK_FREE_THREADING
// resolve() of an exact str key without a published instance, on a build where the
// memo is read under the lock only. The lock may be waited for: the container and the
// key are held.
HOLVEK_NOINLINE PyObject* resolve_shared_key(PyObject* self, GuardedInner& inner, PyObject* key) {
  const Ref held = hold_self(self);
  const Ref held_key = Ref::borrow(key);
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    HOLVEK_ASSIGN(Ref made, resolve_through_memo(inner, key));
    if (made) return made;
    HOLVEK_ASSIGN(TextArg text, to_key(key, "key"));
    return resolve_remembering(inner, key, text);
  });
}
#endif

PyObject* resolve(PyObject* self, const CallArgs& args) {
#if HOLVEK_ABI3T
  ContainerData* data = nullptr;
  PyObject* key = sole_str_argument(self, args, data);
  if (key == nullptr) return resolve_bound(self, args);
  GuardedInner& inner = data->inner;
#else
  PyObject* key = sole_str_argument(self, args);
  if (key == nullptr) return resolve_bound(self, args);
  GuardedInner& inner = container_data(self)->inner;
#endif
#if HOLVEK_FREE_THREADING
  // A published instance is returned without the lock and without running Python code,
  // while the lock is free: a call that finds it held, or poisoned, waits for it.
  if (free_threaded()) {
    if (inner.lock.free_to_read())
      if (PyObject* instance = inner.state.published.find(key)) return instance;
    return resolve_shared_key(self, inner, key);
  }
#endif
  // The builds with the GIL: the memo is read while the lock is idle.
  const KeyMemo::Slot* hit = remembered(inner, key);
  if (hit == nullptr) return resolve_key(self, inner, key);
  // A cached instance is returned without running Python code: no hold is needed.
  if (PyObject* instance = remembered_instance(*hit)) return instance;
  return resolve_remembered_key(self, inner, *hit);
}

PyObject* resolve_many(PyObject* self, const CallArgs& args) {
  return key_list_method(kResolveMany, self, args,
                         [](ContainerInner& state, const std::vector<Key>& keys) { return state.resolve_many(keys); });
}

PyObject* resolve_many_plan(PyObject* self, const CallArgs& args) {
  return key_list_method(kResolveManyPlan, self, args, [](ContainerInner& state, const std::vector<Key>& keys) {
    return state.resolve_many_plan(keys);
  });
}

PyObject* begin_override_layer(PyObject* self, PyObject*) {
  const Ref held = hold_self(self);  // a wait for the lock runs Python code
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    HOLVEK_ASSIGN(ContainerData * c, container_of(self));
    HOLVEK_TRY(locked(c->inner, [](ContainerInner& state) {
      state.begin_override_layer();
      return Done{};
    }));
    return none();
  });
}

PyObject* end_override_layer(PyObject* self, PyObject*) {
  const Ref held = hold_self(self);  // the layer's release runs Python code
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    HOLVEK_ASSIGN(ContainerData * c, container_of(self));
    HOLVEK_TRY(locked(c->inner, [](ContainerInner& state) {
      // The layer's providers and instances are released after the change is complete.
      state.release_layer(state.end_override_layer());
      return Done{};
    }));
    return none();
  });
}

PyObject* get_provider_info(PyObject* self, const CallArgs& args) {
  return one_key_method(kGetProviderInfo, self, args, [](GuardedInner& inner, KeyView key) -> Outcome<Ref> {
    HOLVEK_ASSIGN(ProviderInfo info, locked(inner, [&](ContainerInner& state) { return state.get_provider_info(key); }));
    // The result is built after the lock is released, from copies.
    Ref dep_key_list = str_list_of(info.dep_keys);
    return provider_info_tuple(std::move(info.callable), info.singleton, info.is_async, std::move(dep_key_list));
  });
}

PyObject* get_cached(PyObject* self, const CallArgs& args) {
  return one_key_method(kGetCached, self, args, [](GuardedInner& inner, KeyView key) -> Outcome<Ref> {
    HOLVEK_ASSIGN(Ref cached, locked(inner, [&](ContainerInner& state) { return state.get_cached(key); }));
    return cached ? std::move(cached) : none();
  });
}

PyObject* set_cached(PyObject* self, const CallArgs& args) {
  const Ref held = hold_self(self);  // the replaced instance's release runs Python code
  return run_boundary(FailureSource::of_object(self), [&]() -> Outcome<Ref> {
    PyObject* a[2];
    HOLVEK_TRY(bind_arguments(kSetCached, args, a));
    // Held before the lock is waited for: with an argument tuple and a keyword dict, the
    // dict may be the value's only other holder, and the Python code that runs while
    // this call waits (other threads, signal handlers) can reach it through the
    // collector and empty it.
    Ref value = Ref::borrow(a[1]);
    HOLVEK_ASSIGN(ContainerData * c, container_of(self));
    HOLVEK_ASSIGN(TextArg key, to_key(a[0], "key"));
    return locked(c->inner, [&](ContainerInner& state) -> Outcome<Ref> {
      HOLVEK_ASSIGN(Ref replaced, state.set_cached(key.view(), std::move(value)));
      return none();  // the replaced instance is released here, after the slot holds the new one
    });
  });
}

PyObject* container_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_boundary(FailureSource::of_type(type), [&]() -> Outcome<Ref> {
    HOLVEK_TRY(bind_arguments(kNew, CallArgs::of_tuple(args, kwargs), nullptr));
    // The type is one of the module's: its state is found through it.
    ModuleState* state = state_of_type(type);
    PyObject* module = state != nullptr ? type_module(type) : nullptr;
    if (module == nullptr) internal_failure("Container type without its module");
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref self = Ref::steal(alloc(type, 0));
    if (!self) return take_over_exception();
    auto* c = container_data(self.get());
    new (&c->module) Ref(Ref::borrow(module));
    c->state = state;
    new (&c->inner) GuardedInner();
    c->constructed = true;
    HOLVEK_TRY(c->inner.state.tuples.init());
    return self;
  });
}

// Frees a container whose last reference has gone: its base registry, then its
// layers from the oldest up, then the object. Nothing can reach the container any
// more, so no lock is taken.
void release_container(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  ContainerData* c = container_data(self);
  if (c->constructed) {
    GuardedInner& inner = c->inner;
    inner.state.metas.stop_trimming();
#if HOLVEK_FREE_THREADING
    inner.state.published.clear();  // before the caches its records borrow from
#endif
    ProviderMap providers = std::move(inner.state.providers);
    std::vector<ProviderMap> layers = std::move(inner.state.overrides);
    ProviderMap::release(std::move(providers));
    for (ProviderMap& layer : layers) ProviderMap::release(std::move(layer));
    inner.~GuardedInner();
  }
  // The module goes after the type that it may be the last holder of.
  Ref module = c->constructed ? std::move(c->module) : Ref();
  if (c->constructed) c->module.~Ref();
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// The releases of containers under way on this thread, and the containers whose
// release waits for them. A container may hold the last reference to another (as a
// provider's callable, a cached instance, an override), and that one to the next: a
// chain of any length. Releasing each inside the release of the one before would go
// as deep in the native stack as the chain is long, so beyond kReleaseDepth nested
// releases a container is put on the list and released by the outermost release on
// the thread once its own work is done, as the interpreter does for its own
// containers. Plain values, so that a thread the interpreter ends in a release leaves
// nothing to destroy (thread_end.hpp).
constexpr unsigned kReleaseDepth = 50;
// A thread may run code of another interpreter inside a release (a finaliser that runs
// code in a sub-interpreter): only containers of the interpreter of the outermost
// release, made by the same module, wait for it.
struct ReleasesOnThread {
  unsigned depth;
  PyObject* waiting;
  const ModuleState* outermost;
};
thread_local ReleasesOnThread releases_on_thread = {0, nullptr, nullptr};

void container_dealloc(PyObject* self) {
  auto* c = container_data(self);
  ReleasesOnThread& here = releases_on_thread;
  if (here.depth == 0) here.outermost = c->state;
  if (here.depth >= kReleaseDepth && c->state == here.outermost) {
    c->release_next = here.waiting;
    here.waiting = self;
    return;
  }
  ++here.depth;
  release_container(self);
  // The outermost release frees the waiting ones, each with the depth of one release,
  // so that what they release in turn waits here too.
  if (here.depth == 1) {
    while (PyObject* next = here.waiting) {
      here.waiting = container_data(next)->release_next;
      release_container(next);
    }
  }
  --here.depth;
}

// The methods are entered with the fastest calling convention of the build's stable-ABI
// level: METH_FASTCALL (an array of arguments and a tuple of keyword names, stable from
// 3.10), else an argument tuple and a keyword dict. Both give the same CallArgs.
using Method = PyObject* (*)(PyObject*, const CallArgs&);

#if HOLVEK_STABLE_ABI_AT_LEAST(0x030A0000)
constexpr int kArgsConvention = METH_FASTCALL | METH_KEYWORDS;
template <Method method>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, CallArgs::of_vector(args, nargs, kwnames));
}
#else
constexpr int kArgsConvention = METH_VARARGS | METH_KEYWORDS;
template <Method method>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, CallArgs::of_tuple(args, kwargs));
}
#endif

template <Method method>
PyCFunction entry_point() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<method>));
}

// The methods in the order the type lists them (tests/test_module.py checks the order
// and the text signatures).
PyMethodDef container_methods[] = {
    {"register_provider", entry_point<register_provider>(), kArgsConvention,
     "register_provider($self, key, callable, singleton, is_async, dep_keys)\n--\n\n"},
    {"resolve", entry_point<resolve>(), kArgsConvention, "resolve($self, key)\n--\n\n"},
    {"resolve_many", entry_point<resolve_many>(), kArgsConvention, "resolve_many($self, keys)\n--\n\n"},
    {"resolve_many_plan", entry_point<resolve_many_plan>(), kArgsConvention,
     "resolve_many_plan($self, keys)\n--\n\n"},
    {"begin_override_layer", begin_override_layer, METH_NOARGS, "begin_override_layer($self)\n--\n\n"},
    {"set_override", entry_point<set_override>(), kArgsConvention,
     "set_override($self, key, callable, singleton, is_async, dep_keys)\n--\n\n"},
    {"get_provider_info", entry_point<get_provider_info>(), kArgsConvention,
     "get_provider_info($self, key)\n--\n\n"},
    {"get_cached", entry_point<get_cached>(), kArgsConvention, "get_cached($self, key)\n--\n\n"},
    {"set_cached", entry_point<set_cached>(), kArgsConvention, "set_cached($self, key, value)\n--\n\n"},
    {"end_override_layer", end_override_layer, METH_NOARGS, "end_override_layer($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot container_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(container_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(container_dealloc)},
    {Py_tp_methods, container_methods},
    {Py_tp_doc, const_cast<char*>("Container()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec container_spec = {
    "builtins.Container",
    kContainerBasicSize,
    0,
    Py_TPFLAGS_DEFAULT,
    container_slots,
};

// PyModule_AddObject takes the reference only when it succeeds.
Status add_to_module(PyObject* module, const char* name, Ref value) {
  PyObject* const object = value.get();
  if (ending([module, name, object] { return PyModule_AddObject(module, name, object); }) < 0)
    return take_over_exception();
  value.release();
  return ok();
}

// Py_mod_create. The process's own state is set up first, before any container of the
// interpreter can hold a key: its secret is drawn by Python code, which may import the
// module again (a first import nested in this one), and then gets a module of its own,
// with the same secret.
Outcome<Ref> create_module(PyObject* spec) {
  HOLVEK_TRY(init_runtime_access());
  HOLVEK_TRY(init_process_state());
  Ref name = Ref::steal(ending([spec] { return PyObject_GetAttrString(spec, "name"); }));
  if (!name) return take_over_exception();
  PyObject* const text = name.get();
  Ref module = Ref::steal(ending([text] { return PyModule_NewObject(text); }));  // an allocation (thread_end.hpp)
  if (!module) return take_over_exception();
  return module;
}

// Py_mod_exec: the state of a new module object, and its names (__all__ and the
// Container type). The interpreter runs it once per module object.
#if HOLVEK_ABI3T
// Learns, at the first import in the process, whether the interpreter is a free-threaded
// build, from its build configuration: sysconfig's Py_GIL_DISABLED, 1 on such a build
// and 0 on one with the GIL (from the build's configuration data on POSIX systems, and
// from the interpreter's own compiled-in value on Windows). Whether the GIL is on at the
// moment tells nothing here: a free-threaded interpreter turns it on for a while, as
// during an import. An answer that is neither (no such variable) leaves the
// free-threaded paths, which are correct with the GIL too. Runs before the module's
// first type is made, so before any container exists.
Status choose_paths() {
  if (interpreter_build.load(std::memory_order_relaxed) != 0) return ok();
  Ref sysconfig = Ref::steal(ending([] { return PyImport_ImportModule("sysconfig"); }));
  if (!sysconfig) return take_over_exception();
  PyObject* const module = sysconfig.get();
  Ref value = Ref::steal(
      ending([module] { return PyObject_CallMethod(module, "get_config_var", "s", "Py_GIL_DISABLED"); }));
  if (!value) return take_over_exception();
  unsigned char build = 2;
  if (value.get() != Py_None) {
    const int disabled = ending([&value] { return PyObject_IsTrue(value.get()); });
    if (disabled < 0) return take_over_exception();
    build = disabled != 0 ? 2 : 1;
  }
  unsigned char unknown = 0;
  interpreter_build.compare_exchange_strong(unknown, build, std::memory_order_relaxed);
  return ok();
}
#endif

Status exec_module(PyObject* module) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state == nullptr) return take_over_exception();
  if (state->container_type != nullptr) return ok();
#if HOLVEK_ABI3T
  HOLVEK_TRY(choose_paths());
#endif
  Ref key_name = Ref::steal(PyUnicode_InternFromString("key"));
  if (!key_name) return take_over_exception();
  HOLVEK_ASSIGN(Ref failure_class, make_internal_failure_class(module));
  // The type is an allocation the collector tracks (thread_end.hpp).
  Ref type = Ref::steal(ending([module] { return type_from_module_and_spec(module, &container_spec, nullptr); }));
  if (!type) return take_over_exception();
  Ref all = Ref::steal(ending([] { return Py_BuildValue("[s]", "Container"); }));  // an allocation
  if (!all) return take_over_exception();
  HOLVEK_TRY(add_to_module(module, "__all__", std::move(all)));
  HOLVEK_TRY(add_to_module(module, "Container", type.clone()));
  state->key_name = key_name.release();
  state->internal_failure = failure_class.release();
  state->container_type = reinterpret_cast<PyTypeObject*>(type.release());
  return ok();
}

PyObject* module_create_slot(PyObject* spec, PyModuleDef*) {
  return run_boundary(FailureSource::of_module(nullptr), [spec] { return create_module(spec); });
}

int module_exec_slot(PyObject* module) {
  PyObject* done = run_boundary(FailureSource::of_module(module), [module]() -> Outcome<Ref> {
    HOLVEK_TRY(exec_module(module));
    return none();
  });
  if (done == nullptr) return -1;
  Ref::steal(done).reset();
  return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  Py_VISIT(state->container_type);
  Py_VISIT(state->internal_failure);
  Py_VISIT(state->key_name);
  return 0;
}

// The references of the state are let go of one at a time, each cleared before its
// release (which may run Python code that reaches the module).
int module_clear(PyObject* module) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  Ref::steal(reinterpret_cast<PyObject*>(std::exchange(state->container_type, nullptr))).reset();
  Ref::steal(std::exchange(state->internal_failure, nullptr)).reset();
  Ref::steal(std::exchange(state->key_name, nullptr)).reset();
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

#if HOLVEK_ABI3T
// abi3t has no module definition: the interpreter makes the module from the slots that
// the export hook returns (PyModExport__holvek_core), the ABI it was built for among
// them, and knows its module objects by their token.
PyABIInfo_VAR(abi_info);

PySlot module_slots[] = {
    PySlot_PTR_STATIC(Py_mod_abi, &abi_info),
    PySlot_PTR_STATIC(Py_mod_name, const_cast<char*>("_holvek_core")),
    PySlot_PTR_STATIC(Py_mod_doc, const_cast<char*>("")),
    PySlot_PTR_STATIC(Py_mod_token, &module_token),
    PySlot_PTR(Py_mod_state_size, sizeof(ModuleState)),
    PySlot_PTR(Py_mod_state_traverse, reinterpret_cast<void*>(module_traverse)),
    PySlot_PTR(Py_mod_state_clear, reinterpret_cast<void*>(module_clear)),
    PySlot_PTR(Py_mod_state_free, reinterpret_cast<void*>(module_free)),
    PySlot_PTR(Py_mod_create, reinterpret_cast<void*>(module_create_slot)),
    PySlot_PTR(Py_mod_exec, reinterpret_cast<void*>(module_exec_slot)),
    // As below: each container belongs to the interpreter that made it.
    PySlot_PTR(Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED),
    // The binary serves the free-threaded interpreters too, and guards what a second
    // thread can reach as the free-threaded build does.
    PySlot_PTR(Py_mod_gil, Py_MOD_GIL_NOT_USED),
    PySlot_END,
};

}  // namespace

// The one definition of the token: its address is what counts.
const char module_token = 0;

}  // namespace holvek

PyMODEXPORT_FUNC PyModExport__holvek_core(void) { return holvek::module_slots; }
#else
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create_slot)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec_slot)},
#if HOLVEK_STABLE_ABI_AT_LEAST(0x030C0000)
    // Each container belongs to the interpreter that made it; the module keeps nothing
    // of an interpreter outside its module objects.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#if HOLVEK_FREE_THREADING
    // The free-threaded build guards everything a second thread can reach with the
    // container's lock (core/lock.hpp): importing the module leaves the GIL off.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_holvek_core", "", static_cast<Py_ssize_t>(sizeof(ModuleState)), nullptr,
    module_slots, module_traverse, module_clear, module_free,
};

}  // namespace holvek

PyMODINIT_FUNC PyInit__holvek_core(void) { return PyModuleDef_Init(&holvek::module_def); }
#endif
