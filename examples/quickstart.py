"""Quickstart: wiring a small application with _holvek_core.Container.

Run it after installing the package:

    pip install . && python examples/quickstart.py

Every provider receives its dependencies as positional arguments, in the order of
its dep_keys. No provider refers to the container itself: Container takes no part in
cyclic garbage collection, so a closure over it would never be freed.
"""
from typing import Dict

import _holvek_core

# How often each provider ran; plain module state, no reference to the container.
calls: Dict[str, int] = {}


def counted(name: str) -> None:
    calls[name] = calls.get(name, 0) + 1


# --- application classes ----------------------------------------------------

class Config:
    def __init__(self, greeting: str = "Hello", database: str = "sqlite:///app.db") -> None:
        counted("config")
        self.greeting = greeting
        self.database = database


class UserRepository:
    """Talks to the real database named in the configuration."""

    def __init__(self, config: Config) -> None:
        counted("user_repo")
        self.database = config.database

    def name_of(self, user_id: int) -> str:
        return {1: "Ada", 2: "Grace"}.get(user_id, "stranger")

    def __repr__(self) -> str:
        return "UserRepository(%r)" % self.database


class FakeUserRepository:
    """In-memory stand-in used by tests."""

    def __init__(self, config: Config) -> None:
        counted("fake_user_repo")

    def name_of(self, user_id: int) -> str:
        return "Test User %d" % user_id

    def __repr__(self) -> str:
        return "FakeUserRepository()"


class GreetingService:
    def __init__(self, config: Config, users: UserRepository) -> None:
        counted("greeter")
        self.config = config
        self.users = users

    def greet(self, user_id: int) -> str:
        return "%s, %s!" % (self.config.greeting, self.users.name_of(user_id))


class UnitOfWork:
    """A per-request transaction: not a singleton."""

    serial = 0

    def __init__(self) -> None:
        counted("unit_of_work")
        UnitOfWork.serial += 1
        self.number = UnitOfWork.serial

    def __repr__(self) -> str:
        return "UnitOfWork#%d" % self.number


class OrderWriter:
    def __init__(self, uow: UnitOfWork) -> None:
        self.uow = uow


class AuditWriter:
    def __init__(self, uow: UnitOfWork) -> None:
        self.uow = uow


def section(title: str) -> None:
    print()
    print("== %s ==" % title)


def show(label: str, value: object) -> None:
    print("%-38s %s" % (label, value))


def main() -> None:
    c = _holvek_core.Container()

    # register_provider(key, callable, singleton, is_async, dep_keys)
    c.register_provider("config", Config, True, False, [])
    c.register_provider("user_repo", UserRepository, False, False, ["config"])
    c.register_provider("greeter", GreetingService, False, False, ["config", "user_repo"])

    section("resolve")
    greeter = c.resolve("greeter")
    show("greeter.greet(1)", greeter.greet(1))
    show("repository in use", greeter.users)
    again = c.resolve("greeter")
    show("a new greeter each time", again is not greeter)
    show("one config (singleton)", again.config is greeter.config)
    show("get_provider_info('greeter')[1:]", c.get_provider_info("greeter")[1:])

    section("override layer (test time)")
    c.begin_override_layer()
    try:
        c.set_override("user_repo", FakeUserRepository, False, False, ["config"])
        under_test = c.resolve("greeter")
        show("inside the layer", "%s via %r" % (under_test.greet(1), under_test.users))
    finally:
        c.end_override_layer()
    restored = c.resolve("greeter")
    show("after the layer ended", "%s via %r" % (restored.greet(1), restored.users))

    section("singleton cache")
    show("get_cached('config') is resolved", c.get_cached("config") is greeter.config)
    show("get_cached('user_repo')", c.get_cached("user_repo"))
    c.set_cached("config", Config(greeting="Bonjour"))
    show("after set_cached('config', ...)", c.resolve("greeter").greet(2))
    try:
        c.set_cached("user_repo", object())
    except RuntimeError as exc:
        show("set_cached('user_repo'): RuntimeError", exc.args[0])

    section("resolve_many versus resolve_many_plan")
    c.register_provider("unit_of_work", UnitOfWork, False, False, [])
    c.register_provider("orders", OrderWriter, False, False, ["unit_of_work"])
    c.register_provider("audit", AuditWriter, False, False, ["unit_of_work"])

    before = calls.get("unit_of_work", 0)
    orders, audit = c.resolve_many(["orders", "audit"])
    show("resolve_many", "orders got %r, audit got %r (%d made)"
         % (orders.uow, audit.uow, calls["unit_of_work"] - before))

    before = calls["unit_of_work"]
    orders, audit = c.resolve_many_plan(["orders", "audit"])
    show("resolve_many_plan", "orders got %r, audit got %r (%d made)"
         % (orders.uow, audit.uow, calls["unit_of_work"] - before))

    section("errors")
    c.register_provider("mailer", object, False, False, ["smtp_client"])
    try:
        c.resolve("mailer")
    except KeyError as exc:
        show("missing key: KeyError", exc.args[0])

    c.register_provider("billing", object, False, False, ["invoices"])
    c.register_provider("invoices", object, False, False, ["billing"])
    try:
        c.resolve("billing")
    except RuntimeError as exc:
        show("cycle: RuntimeError", exc.args[0])
    calls_before = dict(calls)
    try:
        c.resolve_many_plan(["orders", "billing"])
    except RuntimeError as exc:
        show("planned cycle: RuntimeError", exc.args[0])
    show("providers run by the failed plan", calls != calls_before)

    section("provider calls")
    for name in sorted(calls):
        show(name, calls[name])


if __name__ == "__main__":
    main()
