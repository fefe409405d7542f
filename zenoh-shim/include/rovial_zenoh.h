/*
 * rovial_zenoh.h - the C ABI of rovial's Zenoh shim (zenoh-shim/shim).
 *
 * The shim is a small Rust static library over the `zenoh` crate. It exposes
 * only what rovial and its test peers need: sessions, subscribers with
 * callbacks, queries whose replies are polled, put, and queryables.
 *
 * Conventions
 *  - Strings and byte buffers are passed as (pointer, length) and are never
 *    required to be NUL-terminated. Inputs are borrowed for the duration of
 *    the call only.
 *  - Outputs are borrowed views too: they stay valid for the duration of a
 *    callback, or until the next call on the same handle. Copy what you keep.
 *  - Functions returning `int` return 0 (or a documented non-negative value)
 *    on success and -1 on failure; functions returning a pointer return NULL
 *    on failure. After a failure rz_last_error() tells why.
 *  - No function lets a Rust panic cross the boundary: a panic is reported as
 *    an ordinary failure whose error text starts with "internal error:".
 *  - Callbacks run on Zenoh's own threads, possibly several at once. They must
 *    be quick, never block and never throw.
 *  - Zenoh must not be used during process exit (static destructors, atexit):
 *    close sessions explicitly before main returns.
 */
#ifndef ROVIAL_ZENOH_H
#define ROVIAL_ZENOH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rz_session rz_session_t;
typedef struct rz_subscriber rz_subscriber_t;
typedef struct rz_queryable rz_queryable_t;
/* An outgoing query whose replies the caller polls. */
typedef struct rz_get rz_get_t;
/* An incoming query, handed to a queryable callback. */
typedef struct rz_query rz_query_t;

/* A key expression and a payload, as borrowed views. `payload` is NULL when
 * there is no payload at all (only possible for an incoming query). */
typedef struct rz_sample {
    const char *key;
    size_t key_len;
    const uint8_t *payload;
    size_t payload_len;
} rz_sample_t;

/* Results of rz_get_next(). */
enum {
    RZ_GET_FAILED = -1,  /* bad argument, or the query could not be sent; see rz_last_error() */
    RZ_GET_PENDING = 0,  /* nothing arrived within the poll time-out; poll again */
    RZ_GET_SAMPLE = 1,   /* a reply carrying a sample: key and payload are set */
    RZ_GET_ERROR = 2,    /* an error reply: payload holds its text, key is empty */
    RZ_GET_END = 3,      /* the query is complete; no further reply will come */
    /* A reply whose payload is over the query's bound: it was let go as it
     * arrived, nothing of it is kept; payload is NULL, payload_len its size
     * and key empty. */
    RZ_GET_SAMPLE_TOO_LARGE = 4,  /* a sample reply */
    RZ_GET_ERROR_TOO_LARGE = 5    /* an error reply */
};

/* Text of the last failure on the calling thread, "" when there was none.
 * The pointer stays valid until the next failing call on this thread. */
const char *rz_last_error(void);

/* ---- sessions ---------------------------------------------------------- */

/* Opens a session. With `config_path` NULL the library's default
 * configuration is used (peer mode, multicast scouting on). Otherwise the
 * file is loaded with the parser its extension names (.json5, .json, .yaml,
 * .yml); unknown keys and other extensions are errors. In peer mode with
 * multicast scouting on this waits for the scouting delay (500 ms by
 * default) before returning. The library's runtimes start with the first
 * session; when the system refuses them descriptors or threads the call
 * fails with "cannot start Zenoh's runtime: ..." (and the next call tries
 * again). A certificate, key or password file the configuration names that
 * is no regular file fails with "Not a regular file: '<path>'", and one over
 * 1 MiB with "File too large (over 1048576 bytes): '<path>'", before the
 * library would read it. */
rz_session_t *rz_open(const char *config_path, size_t config_path_len);

/* Loads the configuration file as rz_open() would, without opening a
 * session: 0 when it loads, -1 (see rz_last_error()) when it does not. Lets
 * a caller report a bad file before announcing that it starts a session. */
int rz_config_check(const char *config_path, size_t config_path_len);

/* Closes the session and waits for the close to finish. Calling it again, or
 * concurrently from another thread, is harmless and returns 0 once the
 * session is closed. Declared subscribers and queryables stop receiving,
 * pending queries end. Refused (-1) from inside a callback. The library gives
 * up on its own after about 10 s with an error containing
 * "close operation timed out"; callers wanting a shorter bound run this on a
 * thread they may abandon. */
int rz_close(rz_session_t *session);

/* Releases the handle; closes the session first when that has not happened.
 * Subscribers, queryables and queries made from it remain valid handles and
 * must still be released with their own functions. NULL is ignored. From
 * inside a callback it would wait for that callback: it then leaves the
 * handle alone (leaked) and sets the last error. */
void rz_session_free(rz_session_t *session);

/* Number of Zenoh nodes (peers and routers) this session is connected to
 * right now, or -1. Declarations propagate asynchronously, so tests wait for
 * this to become non-zero instead of sleeping a fixed time. */
int rz_connected_count(const rz_session_t *session);

/* ---- publish / subscribe ----------------------------------------------- */

/* Publishes `payload` on `key`. A NULL payload with length 0 sends an empty
 * payload. */
int rz_put(const rz_session_t *session, const char *key, size_t key_len,
           const uint8_t *payload, size_t payload_len);

/* Called for every sample matching the subscription. The views are valid
 * only for the duration of the call. */
typedef void (*rz_sample_cb)(void *ctx, const rz_sample_t *sample);

/* Declares a subscriber on `key` (wildcards allowed). `ctx` is passed back
 * unchanged and must outlive the subscriber. */
rz_subscriber_t *rz_subscribe(const rz_session_t *session, const char *key, size_t key_len,
                              rz_sample_cb callback, void *ctx);

/* Undeclares the subscriber and frees the handle. When it returns, no call of
 * the callback is running and none will start, so `ctx` may be destroyed.
 * It waits for calls already running. From inside any shim callback it is
 * refused with -1 (waiting there could deadlock) and the handle stays valid.
 * Otherwise the handle is always freed, even when the library reports an
 * error (-1). NULL is ignored (returns 0). */
int rz_subscriber_undeclare(rz_subscriber_t *subscriber);

/* ---- queries ------------------------------------------------------------ */

/* Sends a query on `key` (a key expression, optionally followed by
 * "?parameters") to all matching queryables (target All) with no reply
 * consolidation, so every reply arrives as sent. `payload` NULL sends none;
 * a non-NULL pointer with length 0 sends an empty payload.
 * The query completes when every queryable reached has finished (at once
 * when none matches: then no reply at all). When `timeout_ms` passes first,
 * the query ends with one more error reply whose payload is "Timeout".
 * A key expression that is none, or a closed session, fails here (NULL).
 * Otherwise it returns at once: the query is sent on a thread of its own,
 * since a large payload waits until the link has taken it; a failure to
 * send it is reported by rz_get_next() (RZ_GET_FAILED) once the replies
 * have ended.
 * A reply whose payload is over `max_reply_payload` bytes is let go as it
 * arrives, unread, and reported by its size alone (RZ_GET_*_TOO_LARGE);
 * SIZE_MAX takes every reply. */
rz_get_t *rz_get(const rz_session_t *session, const char *key, size_t key_len,
                 const uint8_t *payload, size_t payload_len, uint64_t timeout_ms,
                 size_t max_reply_payload);

/* Waits at most `poll_ms` for the next reply of `get` and returns one of the
 * RZ_GET_* values. On a reply `*out` is filled; its views stay valid until
 * the next rz_get_next() or rz_get_free() on the same handle. The payload is
 * the library's own memory when the reply holds it in one piece, else one
 * copy of it; either way it is let go at that next call. After RZ_GET_END,
 * and after the failure of a query that could not be sent, every further
 * call returns RZ_GET_END. A handle is used by one thread at a time. */
int rz_get_next(rz_get_t *get, uint64_t poll_ms, rz_sample_t *out);

/* Releases the handle. Replies still arriving are dropped. NULL is ignored. */
void rz_get_free(rz_get_t *get);

/* Called for every query matching the queryable. `request->payload` is NULL
 * when the query carries no payload. `query` is lent for the duration of the
 * call: reply from inside the callback, or detach it with rz_query_detach()
 * to reply later. When the callback returns and no detached copy is left,
 * the querier is told that this queryable has finished: a query that no
 * queryable answered then ends without any reply, not with "Timeout". */
typedef void (*rz_query_cb)(void *ctx, rz_query_t *query, const rz_sample_t *request);

/* Declares a queryable on `key`. Same lifetime rules as rz_subscribe(). */
rz_queryable_t *rz_declare_queryable(const rz_session_t *session, const char *key,
                                     size_t key_len, rz_query_cb callback, void *ctx);

/* Undeclares the queryable and frees the handle, with the same guarantee and
 * the same refusal from inside a callback as rz_subscriber_undeclare(). */
int rz_queryable_undeclare(rz_queryable_t *queryable);

/* Replies to `query` (lent or detached) with a sample. `key` NULL replies on
 * the query's key expression as the querier wrote it (wildcards included);
 * an explicit key must intersect it, or the reply is refused. May be called
 * several times for several replies. */
int rz_query_reply(rz_query_t *query, const char *key, size_t key_len,
                   const uint8_t *payload, size_t payload_len);

/* Replies to `query` (lent or detached) with an error whose payload is
 * `payload`. */
int rz_query_reply_err(rz_query_t *query, const uint8_t *payload, size_t payload_len);

/* Returns an owned copy of a query that stays valid after the callback, for
 * a late reply from any thread or for holding a query unanswered until the
 * querier's time-out. Release it with rz_query_free(), which tells the
 * querier this queryable has finished. */
rz_query_t *rz_query_detach(rz_query_t *query);

/* Releases a detached query; refused (-1) for a lent one. NULL is ignored. */
int rz_query_free(rz_query_t *query);

#ifdef __cplusplus
}
#endif

#endif /* ROVIAL_ZENOH_H */
