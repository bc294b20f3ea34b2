"""Type information for the `_holvek_core` extension module.

Keys are `str`. Lists of keys are any `Sequence[str]` except a `str` itself, which the
module refuses at run time. Flags must be `True` or `False` (numpy booleans are also
accepted at run time). Instances come back as `Any`: what a key resolves to is decided
by its provider at run time.
"""

from typing import Any, Callable, List, Protocol, Sequence, Tuple, final, type_check_only

__all__ = ["Container"]

@type_check_only
class ResolutionFailure(Protocol):
    """The fields of the `KeyError` (missing provider) and `RuntimeError` (dependency
    cycle, asynchronous provider) that `resolve`, `resolve_many` and `resolve_many_plan`
    raise for a failure of their own; a provider's own exception has none of them.

    Exists for type checkers only: the exceptions keep their built-in types, so cast
    one to this after checking `hasattr(exc, "key")`.
    """

    @property
    def key(self) -> str:
        """The key at which the condition was met: the missing or asynchronous key, or
        the key met again on its own path."""
    @property
    def path(self) -> Tuple[str, ...]:
        """The keys from the requested key down to `key`, both included. A path of more
        than 1,000 keys keeps its first 500 and its last 500."""
    @property
    def path_length(self) -> int:
        """The number of keys of the whole path (`len(path)` unless it was cut)."""

@final
class Container:
    """A registry of providers under string keys, with override layers and a singleton cache."""

    def __init__(self) -> None: ...
    def register_provider(
        self,
        key: str,
        callable: Callable[..., object],
        singleton: bool,
        is_async: bool,
        dep_keys: Sequence[str],
    ) -> None:
        """Add or replace the base-registry provider of `key`."""
    def get_provider_info(self, key: str) -> Tuple[Callable[..., object], bool, bool, List[str]]:
        """Return (callable, singleton, is_async, dep_keys) of the provider that answers for `key`.

        Raises KeyError when no override layer and no base entry holds `key`.
        """
    def resolve(self, key: str) -> Any:
        """Return the instance for `key`, resolving its dependencies first.

        A missing provider (KeyError), a dependency cycle or an asynchronous provider
        (RuntimeError) carries the fields of `ResolutionFailure` and a note with the
        path that led to it.
        """
    def resolve_many(self, keys: Sequence[str]) -> List[Any]:
        """Resolve each key in turn; return one instance per key, in order."""
    def resolve_many_plan(self, keys: Sequence[str]) -> List[Any]:
        """Check the whole dependency graph, then make each needed key once; one instance per key."""
    def begin_override_layer(self) -> None:
        """Push an empty override layer on top of the stack."""
    def set_override(
        self,
        key: str,
        callable: Callable[..., object],
        singleton: bool,
        is_async: bool,
        dep_keys: Sequence[str],
    ) -> None:
        """Store a provider for `key` in the top override layer; without an open layer, do nothing."""
    def end_override_layer(self) -> None:
        """Remove the top override layer and release what it holds; without an open layer, do nothing."""
    def get_cached(self, key: str) -> Any:
        """Return the topmost cached singleton instance for `key`, or None."""
    def set_cached(self, key: str, value: object) -> None:
        """Store `value` as the cached instance of the first singleton entry for `key`.

        Raises RuntimeError when no entry for `key` is a singleton.
        """
