"""The docstrings of the native module corvane._corvane, in one table.

The extension reads DOCS once when it is imported and gives each class,
method, property and enum member the text under its qualified name; an
entry it needs and cannot find fails the import. The test suite checks the
table against the running module and against the type stubs
(_corvane.pyi), so a name added to one of them and not to the others is
found. "Store.get#default" is the second form of Store.get (with a
default). The documented texts that callers rely on letter for letter
(tests/python/test_docs.py holds them, the one place besides this table)
stay exactly as they are; the others may be corrected here alone.
"""

DOCS: dict[str, str] = {
    'module': """
Corvane: Content-deduplicated key-value store.

Corvane is a high-performance key-value store with automatic content
deduplication. Identical values are stored only once, reducing storage
requirements for data with redundancy.

Basic usage:
    import corvane

    # Context manager (recommended)
    with corvane.open("/path/to/db") as store:
        store.put("key", "value")
        value = store.get("key", decode=True)

    # Or explicit open/close
    store = corvane.Store.open("/path/to/db")
    store.put("key", "value")
    store.close()
""",
    'Store': """Content-deduplicated key-value store.

    Can be used as a context manager or with explicit open/close.

    Example (context manager):
        with corvane.Store.open("/path/to/db") as store:
            store.put("key", "value")
            value = store.get("key")

    Example (explicit):
        store = corvane.Store.open("/path/to/db")
        try:
            store.put("key", "value")
        finally:
            store.close()
    """,
    'Store.open': """Open or create a store at the given path.

        Args:
            path: Path to the database directory
            options: Store configuration options

        Returns:
            Store instance

        Raises:
            IOError: If the database cannot be opened
        """,
    'Store.put': """Store a key-value pair.

        The value is automatically deduplicated by content hash.

        Args:
            key: Key string
            value: Value as bytes or str
        """,
    'Store.get': """Get value for key.

        Args:
            key: Key string
            decode: If True, return str instead of bytes

        Returns:
            Value as bytes (or str if decode=True)

        Raises:
            NotFoundError: If key doesn't exist
        """,
    'Store.get#default': """Get value for key, or return default if not found.

        Args:
            key: Key string
            default: Value to return if key not found
            decode: If True, return str instead of bytes

        Returns:
            Value as bytes (or str if decode=True), or default
        """,
    'Store.delete': 'Delete a key from the store.',
    'Store.count_keys': """Count total keys in the store.

        Args:
            approximate: If True, use fast O(1) estimate

        Returns:
            Number of keys
        """,
    'Store.count_unique_values': """Count unique deduplicated values.

        Args:
            approximate: If True, use fast O(1) estimate

        Returns:
            Number of unique values
        """,
    'Store.list_keys': """List keys with optional limit and prefix filter.

        Args:
            limit: Maximum number of keys (0 = unlimited)
            prefix: Only return keys starting with this prefix

        Returns:
            List of key strings
        """,
    'Store.sweep': """Delete expired and orphaned objects.

        Returns:
            Number of objects deleted
        """,
    'Store.prune': """Delete objects by age or idle time.

        Args:
            max_age_seconds: Delete objects older than this (0 = ignore)
            max_idle_seconds: Delete objects not accessed for this long (0 = ignore)

        Returns:
            Number of objects deleted
        """,
    'Store.evict_lru': """Evict LRU objects until target size is reached.

        Args:
            target_bytes: Target store size in bytes

        Returns:
            Number of objects evicted
        """,
    'Store.get_health': """Get store health statistics.

        Returns:
            Dict with keys: total_keys, total_objects, total_bytes,
            expired_objects, orphaned_objects, oldest_object_age_s,
            newest_access_age_s, dedup_ratio
        """,
    'Store.total_bytes': 'Total store size in bytes.',
    'Store.path': 'Database path.',
    'Store.path_bytes': """Database path as bytes, exactly as given to open.

        Unlike path, it answers for a path that is not valid UTF-8;
        os.fsdecode(store.path_bytes) gives the str that os functions and
        corvane.open take for it.
        """,
    'Store.closed': 'True if store is closed.',
    'Store.flush': 'Flush pending writes to disk.',
    'Store.open_read_only': """Open an existing store for reading only, as it is now.

        Takes no lock and writes nothing into the store's directory, so it
        works while another process writes the store, beside other readers,
        and on a read-only directory or mount. Every read works; get records
        no access time. put, put_many, delete, sweep, prune, evict_lru and
        compact raise InvalidArgumentError "store is open read-only"; flush
        does nothing. Writes made after the open are not seen (see
        open_follower).

        Args:
            path: Path to the store's directory
            options: Store configuration options (create_if_missing and
                track_access_time are ignored)

        Returns:
            Store instance (read_only is True)

        Raises:
            InvalidArgumentError: no store at path, or options whose
                normalization settings differ from the store's
            IOError: the store's files cannot be read
        """,
    'Store.open_follower': """Open an existing store as a follower of the process that writes it.

        A read-only store (as open_read_only) whose view moves forward to
        what the writer has committed when catch_up() is called, and by
        itself before any call made follower_catch_up_interval_ms or more
        after the last catch-up (when that option is above 0). Keeps its own
        scratch files in a directory under the system's temporary directory,
        removed at close.

        Args:
            path: Path to the store's directory
            options: Store configuration options

        Returns:
            Store instance (read_only is True)

        Raises:
            InvalidArgumentError: no store at path, or options whose
                normalization settings differ from the store's
            IOError: the store's files cannot be read
        """,
    'Store.catch_up': """Catch a follower up with the store's writer.

        After it returns, the store shows every write the writer had
        committed when it began. Does nothing for a store opened for
        writing (it sees its own writes).

        Raises:
            InvalidArgumentError: the store was opened with open_read_only,
                which keeps the view of its open
        """,
    'Store.read_only': 'True if the store was opened read-only or as a follower.',
    'Store.get_object_id': """Get internal object ID for a key (returns bytes).

           Used for benchmarking to check if two keys deduplicated to the same object.
           Returns bytes to avoid UTF-8 decoding errors on binary hash values.

           Args:
               key: Key string

           Returns:
               Object ID as bytes

           Raises:
               NotFoundError: If key doesn't exist
           """,
    'Store.close': 'Close the store.',
    'Store.close_checked': """Close the store as close() does, and raise corvane.IOError when
        closing could not make the last writes durable (both the log sync
        and the write of the memtable failed): writes since the last
        flush() may then be lost to an OS crash or a power loss. The store
        is closed either way. close() never raises; it issues a
        RuntimeWarning in that case instead.""",
    'Store.recount_total_bytes': """Recount the store's total size from its stored objects.

        The running total behind total_bytes and evict_lru starts at 0
        whenever a store is opened; this sets it from every stored object.
        Run it while no other thread writes to the store.

        Returns:
            Total store size in bytes
        """,
    'Store.list_keys_raw': """List keys as bytes, with optional limit and prefix filter.

        Like list_keys, but returns every key as stored, so keys that are
        not valid UTF-8 can be listed too.

        Args:
            limit: Maximum number of keys (0 = unlimited)
            prefix: Only return keys starting with this prefix

        Returns:
            List of keys as bytes
        """,
    'Store.put_many': """Store many key-value pairs in one transaction.

        All pairs are stored or none is. Values are deduplicated against
        the store and against each other; a key given twice keeps its last
        value. Much faster than one put per pair for small values.

        Args:
            items: Iterable of (key, value) pairs, or a mapping
        """,
    'Store.get_many': """Get the values of many keys at once.

        Args:
            keys: Iterable of key strings
            default: Value to return for each key not found
            decode: If True, return str instead of bytes

        Returns:
            List of values (bytes, or str if decode=True), default for
            missing keys, in the order of keys
        """,
    'Store.check': """Check that the store's records agree with each other.

        Reads every record over one snapshot; with verify_content, also
        re-reads and re-hashes every value to find changed bytes.

        Args:
            verify_content: If True, verify every value's content hash

        Returns:
            Dict with "consistent" (bool), "faults" (int), one count per
            kind of record or fault, "problems": the first faults
            found, as text, and "recovery_drops": what an earlier
            open's log recovery dropped (a torn end of the log)
        """,
    'Store.compact': """Compact every part of the store so that the space of removed and
overwritten records returns to the file system.

Reads and rewrites every table file once: time and temporary disk
space follow the store's live size. Other threads may keep using the
store meanwhile.
""",
    'Store.backup': """Make a backup of the store in the new directory ``path``, while
other threads (and a server's clients) keep writing.

The backup is a store holding every write committed before the call
began: open it like any store (it records the same settings), or
copy it elsewhere. Table files are hard-linked where the file system
allows (so a backup on the same file system costs little space and
time) and copied otherwise; the write-ahead logs and the store's own
small files are copied. It is built beside ``path`` and renamed into
place when complete, so ``path`` never holds half a backup.

Args:
    path: A directory that does not exist yet (its parents are
        created) or is empty, outside the store's directory

Raises:
    InvalidArgumentError: When ``path`` exists and is not an empty
        directory, lies in the store's directory, or the store is
        open read-only
    IOError: When the backup cannot be written (a full disk, no
        permission); nothing of it is left
""",
    'Store.disk_usage': """Bytes the store takes on disk now.

Returns:
    Dict with "table_bytes" (live table files), "wal_bytes"
    (write-ahead log files) and "disk_bytes" (every file of the
    store's directory: also manifests, RocksDB's info logs and files
    awaiting deletion)
""",
    'Store.metrics': """What the store has recorded since it was opened with metrics=True.

Returns:
    Dict with "counters" (name: sum), "gauges" (name: last value)
    and "histograms" (name: dict with "count", "sum", "min",
    "max" and "buckets", a list of (upper bound, values in the
    bucket) for every bucket: bounds 1, 2, 5, 10, ... 5e12, then None
    for the unbounded last one).
    Also answers after close.

Raises:
    ValueError: the store was opened without metrics=True
""",
    'Store.take_spans': """Take the spans the store finished since the last call.

Only for a store opened with traces=True. The store keeps at most
65,536 finished spans; beyond that it drops the oldest and counts them.

Returns:
    Dict with "spans" (oldest first; each a dict with "name",
    "start_ns" and "end_ns" since the Unix epoch, "attributes",
    "events" as (name, time_ns) pairs, "ok", "code" and
    "status": the final status's code (as RocksDB numbers them, 1 for
    not found) and text) and "dropped" (spans lost since the last
    call).

Raises:
    ValueError: the store was opened without traces=True
""",
    'Store.expire': """Make a key expire ttl seconds from now.

From then on the key reads as missing (get, in, get_many, iteration,
len and the counts), and the next write of the key, remove_expired_keys
or sweep removes it. Its value is not rewritten. put(key, value,
ttl=seconds) and put_many(items, ttl=seconds) set the expiry as they
write; a put without ttl clears it, unless keep_ttl=True. The expiry
belongs to the key: keys holding the same value expire each at its
own time.

Args:
    key: Key string
    ttl: Seconds (int or float, above 0)

Raises:
    NotFoundError: the key is missing or has expired
    ValueError: ttl is not above 0
""",
    'Store.persist': """Remove a key's expiry: it no longer expires.

Args:
    key: Key string

Returns:
    True if the key had an expiry

Raises:
    NotFoundError: the key is missing or has expired
""",
    'Store.ttl': """The seconds left before a key expires.

Args:
    key: Key string

Returns:
    Seconds as a float, or None if the key never expires

Raises:
    NotFoundError: the key is missing or has expired
""",
    'Store.remove_expired_keys': """Remove the keys whose expiry has passed.

Each key's value loses a reference, and goes when that was its last
key (sweep also removes expired keys, then the values left).

Returns:
    List of the keys removed, as bytes
""",
    'Store.space_usage': """What the store's values take: logically, stored once, and on disk.

The space figures of a new report (see report()): one walk of the
keys and objects over one snapshot, then the bytes on disk. Each
name means what it means everywhere corvane prints it.

Returns:
    Dict with "total_keys", "total_objects", "total_bytes" (each
    distinct value once, orphans included, before compression; as in
    get_health), "orphaned_objects", "live_keys", "dangling_keys"
    (keys whose value maintenance removed), "logical_bytes" (the bytes
    of every key's value, as if each key held its own copy),
    "bytes_saved" (logical less total, at least 0),
    "logical_to_total_ratio" (logical over total bytes; 0.0 when
    nothing is stored), "table_bytes", "wal_bytes" and "disk_bytes"
    (as disk_usage())
""",
    'Store.report': """Every figure of the store, from one walk over one snapshot.

The figures of get_health(), space_usage() and the estimates of
count_keys(approximate=True) and the like, by the names of the
store's one table of figures (the manual's page "Figures" lists them
with their meanings). The store keeps the report as its last one
(last_report()).
Cost: linear in the size of the store.

Returns:
    Dict of every figure, in the table's order
""",
    'Store.last_report': """The figures of the store's last report, without a walk.

The last report is the one report(), space_usage() or get_health()
made through this store; "report_age_s" says how many seconds ago.

Returns:
    Dict as report() returns, or None before the first report
""",
    'Store.remove_dangling_keys': """Remove dangling keys: keys whose value sweep, prune or evict_lru
removed, which get() reports as missing.

Each key goes in a small transaction of its own that checks again,
under the key's lock, that its value is still gone: a key that a put
gives a new value meanwhile is kept.

Returns:
    Number of keys removed
""",
    'Store.keys': """Iterate over the store's keys in byte order, lazily, over one snapshot.

Args:
    prefix: Only keys starting with this (str or bytes)
    start: Only keys at or after this, in byte order
    stop: Only keys before this, in byte order
    reverse: If True, in descending byte order
    raw: If True, every key as bytes; otherwise str where the key is
        UTF-8 and bytes where it is not (one such key never fails the
        listing)
    live: If True, leave out keys whose value maintenance removed
        (sweep, prune or eviction), which get() cannot read
    batch_size: Keys read per batch (the interpreter lock is released
        once per batch); 0 for the default, 1024

Returns:
    A Store.Iterator; the store's writes after this call are not seen
""",
    'Store.values': """Iterate over the values of the store's keys, in key order, lazily,
over one snapshot.

Keys whose value cannot be read are left out, as get() would not find
them: keys whose object maintenance removed, and expired objects.
Values are read without recording an access. A batch holds at most
1024 values (batch_size) or about 4 MiB of them.

Args:
    prefix, start, stop, reverse, batch_size: as for keys()
    decode: If True, values as str where they are UTF-8 (bytes where
        they are not); otherwise bytes

Returns:
    A Store.Iterator
""",
    'Store.items': """Iterate over (key, value) pairs in key order, lazily, over one
snapshot.

Keys as keys() gives them (raw=), values as values() (decode=); keys
whose value cannot be read are left out.

Returns:
    A Store.Iterator
""",
    'Options': 'Store configuration options',
    'Options.block_cache_bytes': 'Block cache size in bytes (default: 256MB)',
    'Options.bloom_bits_per_key': 'Bloom filter bits per key (default: 10)',
    'Options.lock_timeout_ms': 'Transaction lock timeout (default: 2000ms)',
    'Options.max_retries': 'Maximum transaction retries (default: 16)',
    'Options.retry_base_delay_us': 'Retry base delay in microseconds (default: 1000)',
    'Options.retry_max_delay_us': 'Maximum retry delay (default: 100000)',
    'Options.retry_jitter_factor': 'Retry jitter factor 0-1 (default: 0.5)',
    'Options.enable_gc': 'Enable garbage collection (default: True)',
    'Options.default_ttl_seconds': 'Default TTL in seconds, 0=no expiration (default: 0)',
    'Options.max_store_bytes': 'Maximum store size, 0=unlimited (default: 0)',
    'Options.eviction_target_ratio': 'Target fill ratio for eviction (default: 0.8)',
    'Options.track_access_time': 'Enable LRU tracking (default: True)',
    'Options.lru_update_interval_seconds': 'Minimum seconds between LRU updates (default: 3600)',
    'Options.normalization_mode': 'Text normalization mode (default: NONE)',
    'Options.normalization_max_bytes': 'Max bytes to normalize (default: 1MB)',
    'Options.large_value_threshold_bytes': "A put of a value of at least this many bytes writes it into a table file of its own, which the store ingests, instead of through the log and the memtable: the put holds no copy of the value beside the caller's; 0: never (default: 64MiB)",
    'Options.create_if_missing': 'Create the store where the path is absent or an empty directory (default: True)',
    'Options.follower_catch_up_interval_ms': 'A follower (Store.open_follower) catches up with the writer before any call made this many milliseconds after its last catch-up; 0: only on catch_up() (default: 0)',
    'Options.read_cache_bytes': 'Bytes of the in-memory cache of what get() read (object ids, values up to 1/128 of it, their metadata), kept coherent by every write of the store; 0=off; a store opened read-only or as a follower has none (default: 32MB)',
    'Options.sync_writes': 'Make every write durable against power loss before it returns: each commit waits for the sync of the write-ahead log, which writers committing at the same time share; otherwise a write survives a crash of the process, and a power loss only after flush() or close() (default: False)',
    'Store.Iterator': """An iterator over a store's keys, values or (key, value) pairs.

Made by Store.keys(), Store.values(), Store.items() and iter(store).
It reads one snapshot of the store, taken when it was made, in
batches: writes made later are not seen. Closing the store ends it:
its next step raises ValueError("Store is closed").
""",
    'HealthStats': 'Store health statistics',
    'HealthStats.total_keys': 'Total number of keys',
    'HealthStats.total_objects': 'Total number of unique objects',
    'HealthStats.total_bytes': 'Total storage size in bytes',
    'HealthStats.expired_objects': 'Number of expired objects',
    'HealthStats.orphaned_objects': 'Number of orphaned objects (refcount=0)',
    'HealthStats.oldest_object_age_s': 'Age of oldest object in seconds',
    'HealthStats.newest_access_age_s': 'Time since most recent access in seconds',
    'HealthStats.dedup_ratio': 'Deduplication ratio (keys / objects)',
    'DedupMode': 'Deduplication mode',
    'DedupMode.EXACT': 'SHA-256 content hash (default)',
    'DedupMode.SEMANTIC': 'Embedding similarity',
    'NormalizationMode': 'Text normalization for dedup',
    'NormalizationMode.NONE': 'Exact byte match (default)',
    'NormalizationMode.WHITESPACE': 'Collapse whitespace',
    'NormalizationMode.ASCII': 'Whitespace + ASCII case folding',
    'NormalizationMode.UNICODE': 'Whitespace + Unicode normalization',
}
