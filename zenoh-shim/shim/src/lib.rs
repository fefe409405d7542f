//! rovial's Zenoh shim: a small C ABI over the `zenoh` crate.
//!
//! The contract of every exported function is documented in
//! `include/rovial_zenoh.h`; this file keeps to it. Three rules shape the code:
//!
//! * Nothing unwinds into C: every export runs inside `ffi_call`, which turns
//!   a panic into an ordinary failure with a message in the thread's last
//!   error, and keeps the panic's report off standard error.
//! * Inputs are borrowed (pointer, length) views, outputs are views into
//!   memory the shim owns until the next call on the same handle.
//! * Zenoh's own undeclare does not wait for callbacks that are already
//!   running. Each subscriber and queryable therefore keeps its C callback in
//!   a `Slot` that counts the calls running. Undeclare empties the slot, so
//!   later calls find nothing to call, then waits until the count is zero.

#![allow(non_camel_case_types)]
// The safety contract of every export (valid handles, views of the stated
// length) is written once, in the C header.
#![allow(clippy::missing_safety_doc)]

use std::borrow::Cow;
use std::cell::{Cell, RefCell};
use std::ffi::{c_char, c_int, c_void, CString};
use std::panic::{self, AssertUnwindSafe};
use std::ptr;
use std::sync::mpsc::{self, Receiver, RecvTimeoutError};
use std::sync::{Arc, Condvar, Mutex, MutexGuard, Once};
use std::thread::LocalKey;
use std::time::Duration;

use zenoh::bytes::ZBytes;
use zenoh::pubsub::Subscriber;
use zenoh::query::{ConsolidationMode, Query, QueryTarget, Queryable, Reply, Selector};
use zenoh::sample::Sample;
use zenoh::{Config, Session, Wait};
use zenoh_runtime::ZRuntime;

// ---------------------------------------------------------------------------
// Errors, panics and borrowed inputs

thread_local! {
    static LAST_ERROR: RefCell<CString> = RefCell::new(CString::default());
    /// How many shim callbacks are running on this thread (nested calls are
    /// possible when a callback queries or publishes). Undeclare and close
    /// refuse to run while it is non-zero: they would wait for the very
    /// callback that called them.
    static CALLBACK_DEPTH: Cell<u32> = const { Cell::new(0) };
    /// How many exports are running on this thread: their panics become
    /// error texts, so the panic hook stays quiet about them.
    static EXPORT_DEPTH: Cell<u32> = const { Cell::new(0) };
}

static QUIET_HOOK: Once = Once::new();

/// A panic inside an export reaches the caller as its error; the default
/// hook would also print it, with a backtrace, under the caller's own one
/// error line. Panics on other threads are still reported as usual.
fn install_quiet_hook() {
    QUIET_HOOK.call_once(|| {
        let previous = panic::take_hook();
        panic::set_hook(Box::new(move |info| {
            if EXPORT_DEPTH.with(|d| d.get()) == 0 {
                previous(info);
            }
        }));
    });
}

/// Counts itself into one of the depths above for as long as it lives.
struct Depth(&'static LocalKey<Cell<u32>>);

impl Depth {
    fn enter(depth: &'static LocalKey<Cell<u32>>) -> Self {
        depth.with(|d| d.set(d.get() + 1));
        Depth(depth)
    }
}

impl Drop for Depth {
    fn drop(&mut self) {
        self.0.with(|d| d.set(d.get() - 1));
    }
}

fn set_last_error(message: String) {
    let text = CString::new(message.replace('\0', " ")).unwrap_or_default();
    LAST_ERROR.with(|e| *e.borrow_mut() = text);
}

/// Zenoh's errors end with the place in zenoh's sources that raised them
/// (" at /path/to/file.rs:123."); the operator has no use for it.
fn error_text(error: impl std::fmt::Display) -> String {
    let text = error.to_string();
    if let Some(at) = text.rfind(" at ") {
        let place = &text[at + 4..];
        if let Some(line) = place
            .strip_suffix('.')
            .and_then(|p| p.rsplit_once(".rs:"))
            .map(|(_, l)| l)
        {
            if !line.is_empty() && line.bytes().all(|b| b.is_ascii_digit()) {
                return text[..at].to_owned();
            }
        }
    }
    text
}

fn panic_text(payload: Box<dyn std::any::Any + Send>) -> String {
    if let Some(s) = payload.downcast_ref::<&str>() {
        (*s).to_owned()
    } else if let Some(s) = payload.downcast_ref::<String>() {
        s.clone()
    } else {
        "panic".to_owned()
    }
}

/// Runs the body of an exported function: a failure or a panic is stored as
/// the thread's last error and `failed` is returned instead.
fn ffi_call<T>(failed: T, body: impl FnOnce() -> Result<T, String>) -> T {
    install_quiet_hook();
    let scope = Depth::enter(&EXPORT_DEPTH);
    let outcome = panic::catch_unwind(AssertUnwindSafe(body));
    drop(scope);
    match outcome {
        Ok(Ok(value)) => value,
        Ok(Err(message)) => {
            set_last_error(message);
            failed
        }
        Err(payload) => {
            set_last_error(format!("internal error: {}", panic_text(payload)));
            failed
        }
    }
}

fn in_callback() -> bool {
    CALLBACK_DEPTH.with(|d| d.get() > 0)
}

unsafe fn bytes_arg<'a>(ptr: *const u8, len: usize, what: &str) -> Result<&'a [u8], String> {
    if ptr.is_null() {
        if len == 0 {
            Ok(&[])
        } else {
            Err(format!("{what} is NULL with length {len}"))
        }
    } else {
        Ok(std::slice::from_raw_parts(ptr, len))
    }
}

unsafe fn str_arg<'a>(ptr: *const c_char, len: usize, what: &str) -> Result<&'a str, String> {
    let bytes = bytes_arg(ptr.cast(), len, what)?;
    std::str::from_utf8(bytes).map_err(|_| format!("{what} is not valid UTF-8"))
}

unsafe fn handle<'a, T>(ptr: *const T, what: &str) -> Result<&'a T, String> {
    ptr.as_ref().ok_or_else(|| format!("{what} handle is NULL"))
}

fn sample_view(key: &str, payload: Option<&[u8]>) -> rz_sample_t {
    rz_sample_t {
        key: key.as_ptr().cast(),
        key_len: key.len(),
        payload: payload.map_or(ptr::null(), |p| p.as_ptr()),
        payload_len: payload.map_or(0, |p| p.len()),
    }
}

/// The C view of a key and payload; see `rz_sample_t` in the header.
#[repr(C)]
pub struct rz_sample_t {
    pub key: *const c_char,
    pub key_len: usize,
    pub payload: *const u8,
    pub payload_len: usize,
}

/// An opaque pointer handed back to C callbacks. The C side promises that it
/// outlives the subscriber or queryable, and undeclare keeps that promise
/// sufficient (no call after undeclare returns).
#[derive(Clone, Copy)]
struct Ctx(*mut c_void);
unsafe impl Send for Ctx {}
unsafe impl Sync for Ctx {}

/// A C callback with its context and the number of calls of it running now;
/// see the top of this file.
struct Slot<F: Copy> {
    state: Mutex<SlotState<F>>,
    idle: Condvar,
}

struct SlotState<F> {
    entry: Option<(F, Ctx)>,
    running: usize,
}

impl<F: Copy> Slot<F> {
    fn new(callback: F, ctx: *mut c_void) -> Arc<Self> {
        Arc::new(Slot {
            state: Mutex::new(SlotState {
                entry: Some((callback, Ctx(ctx))),
                running: 0,
            }),
            idle: Condvar::new(),
        })
    }

    fn lock(&self) -> MutexGuard<'_, SlotState<F>> {
        self.state.lock().unwrap_or_else(|e| e.into_inner())
    }

    /// Runs `call` with the callback unless the slot has been emptied. The
    /// lock is not held during the call, so calls may overlap and a callback
    /// may even cause another call of itself (a put delivered locally).
    fn with(&self, call: impl FnOnce(F, *mut c_void)) {
        let (callback, ctx) = {
            let mut state = self.lock();
            let Some(entry) = state.entry else { return };
            state.running += 1;
            entry
        };
        {
            let _scope = Depth::enter(&CALLBACK_DEPTH);
            // A panic here must not reach Zenoh's worker thread.
            let _ = panic::catch_unwind(AssertUnwindSafe(|| call(callback, ctx.0)));
        }
        let mut state = self.lock();
        state.running -= 1;
        if state.running == 0 {
            self.idle.notify_all();
        }
    }

    /// Empties the slot, then waits until no call is running. Never called
    /// from inside a callback (undeclare refuses), so it cannot wait for
    /// itself.
    fn clear(&self) {
        let mut state = self.lock();
        state.entry = None;
        while state.running > 0 {
            state = self.idle.wait(state).unwrap_or_else(|e| e.into_inner());
        }
    }
}

#[no_mangle]
pub extern "C" fn rz_last_error() -> *const c_char {
    // Never fails; a panic cannot happen here, but keep the rule uniform.
    panic::catch_unwind(|| LAST_ERROR.with(|e| e.borrow().as_ptr())).unwrap_or(c"".as_ptr())
}

// ---------------------------------------------------------------------------
// Sessions

pub struct rz_session {
    session: Session,
    /// true once a close has succeeded; held during a close so that a
    /// second caller waits for the first and then returns at once.
    closed: Mutex<bool>,
}

impl rz_session {
    fn close(&self) -> Result<(), String> {
        let mut closed = self.closed.lock().unwrap_or_else(|e| e.into_inner());
        if *closed {
            return Ok(());
        }
        self.session.close().wait().map_err(error_text)?;
        *closed = true;
        Ok(())
    }
}

/// Starts every runtime of zenoh's that is not running yet. zenoh starts
/// each on first use, deep inside a session's work, and panics when the
/// system refuses the descriptors or threads it needs; a destructor of
/// zenoh's then panics again while unwinding (a lock left poisoned), and
/// that second panic aborts the process. Started here, before zenoh holds
/// anything, a refusal unwinds through nothing of zenoh's and ends as an
/// ordinary error. A runtime that started stays for the life of the
/// process; one that did not is tried again by the next open.
fn start_runtimes() -> Result<(), String> {
    for runtime in ZRuntime::iter() {
        panic::catch_unwind(|| {
            let _ = &*runtime;
        })
        .map_err(|payload| format!("cannot start Zenoh's runtime: {}", panic_text(payload)))?;
    }
    Ok(())
}

/// Files a configuration names and zenoh reads itself, whole and blocking.
const CONFIG_FILE_KEYS: [&str; 9] = [
    "transport/link/tls/root_ca_certificate",
    "transport/link/tls/listen_private_key",
    "transport/link/tls/listen_certificate",
    "transport/link/tls/connect_private_key",
    "transport/link/tls/connect_certificate",
    "transport/auth/usrpwd/dictionary_file",
    "transport/auth/pubkey/public_key_file",
    "transport/auth/pubkey/private_key_file",
    "transport/auth/pubkey/known_keys_file",
];

/// Longest file a configuration may name: certificates and keys are a few KB.
const MAX_CONFIG_FILE_SIZE: u64 = 1 << 20;

/// A FIFO would hold the open, and a device be read without end, inside
/// zenoh's runtime where no interrupt reaches: only regular files of a sane
/// size go to it.
fn require_config_files(config: &Config) -> Result<(), String> {
    for key in CONFIG_FILE_KEYS {
        let Ok(json) = config.get_json(key) else { continue };
        let Ok(path) = serde_json::from_str::<String>(&json) else { continue };
        let meta = std::fs::metadata(&path).map_err(|e| format!("{}: '{}'", e, path))?;
        if !meta.is_file() {
            return Err(format!("Not a regular file: '{}'", path));
        }
        if meta.len() > MAX_CONFIG_FILE_SIZE {
            return Err(format!("File too large (over {} bytes): '{}'", MAX_CONFIG_FILE_SIZE, path));
        }
    }
    Ok(())
}

#[no_mangle]
pub unsafe extern "C" fn rz_open(
    config_path: *const c_char,
    config_path_len: usize,
) -> *mut rz_session {
    ffi_call(ptr::null_mut(), || {
        let config = if config_path.is_null() {
            Config::default()
        } else {
            let path = str_arg(config_path, config_path_len, "config path")?;
            let config = Config::from_file(path).map_err(error_text)?;
            require_config_files(&config)?;
            config
        };
        start_runtimes()?;
        let session = zenoh::open(config).wait().map_err(error_text)?;
        Ok(Box::into_raw(Box::new(rz_session {
            session,
            closed: Mutex::new(false),
        })))
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_config_check(config_path: *const c_char, config_path_len: usize) -> c_int {
    ffi_call(-1, || {
        let path = str_arg(config_path, config_path_len, "config path")?;
        require_config_files(&Config::from_file(path).map_err(error_text)?)?;
        Ok(0)
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_close(session: *mut rz_session) -> c_int {
    ffi_call(-1, || {
        let s = handle(session, "session")?;
        if in_callback() {
            return Err("cannot close a session from inside a callback".into());
        }
        s.close()?;
        Ok(0)
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_session_free(session: *mut rz_session) {
    ffi_call((), || {
        if session.is_null() {
            return Ok(());
        }
        if in_callback() {
            // Dropping the last reference closes the session, which would
            // wait for this very callback. Leaking is the harmless choice.
            return Err(
                "cannot free a session from inside a callback; the handle was leaked".into(),
            );
        }
        let s = Box::from_raw(session);
        // Dropping an open session would close it too, but silently and
        // without the guard; close explicitly and drop whatever error.
        let _ = s.close();
        drop(s);
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_connected_count(session: *const rz_session) -> c_int {
    ffi_call(-1, || {
        let s = handle(session, "session")?;
        let info = s.session.info();
        let n = info.peers_zid().wait().count() + info.routers_zid().wait().count();
        Ok(c_int::try_from(n).unwrap_or(c_int::MAX))
    })
}

// ---------------------------------------------------------------------------
// Publish / subscribe

#[no_mangle]
pub unsafe extern "C" fn rz_put(
    session: *const rz_session,
    key: *const c_char,
    key_len: usize,
    payload: *const u8,
    payload_len: usize,
) -> c_int {
    ffi_call(-1, || {
        let s = handle(session, "session")?;
        let key = str_arg(key, key_len, "key expression")?;
        let payload = bytes_arg(payload, payload_len, "payload")?;
        s.session
            .put(key, payload.to_vec())
            .wait()
            .map_err(error_text)?;
        Ok(0)
    })
}

pub type rz_sample_cb = unsafe extern "C" fn(ctx: *mut c_void, sample: *const rz_sample_t);

pub struct rz_subscriber {
    subscriber: Subscriber<()>,
    slot: Arc<Slot<rz_sample_cb>>,
}

#[no_mangle]
pub unsafe extern "C" fn rz_subscribe(
    session: *const rz_session,
    key: *const c_char,
    key_len: usize,
    callback: Option<rz_sample_cb>,
    ctx: *mut c_void,
) -> *mut rz_subscriber {
    ffi_call(ptr::null_mut(), || {
        let s = handle(session, "session")?;
        let key = str_arg(key, key_len, "key expression")?;
        let callback = callback.ok_or("callback is NULL")?;
        let slot = Slot::new(callback, ctx);
        let in_zenoh = slot.clone();
        let subscriber = s
            .session
            .declare_subscriber(key)
            .callback(move |sample: Sample| {
                in_zenoh.with(|cb, ctx| {
                    let payload = sample.payload().to_bytes();
                    let view = sample_view(sample.key_expr().as_str(), Some(&payload));
                    cb(ctx, &view);
                })
            })
            .wait()
            .map_err(error_text)?;
        Ok(Box::into_raw(Box::new(rz_subscriber { subscriber, slot })))
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_subscriber_undeclare(subscriber: *mut rz_subscriber) -> c_int {
    ffi_call(-1, || {
        if subscriber.is_null() {
            return Ok(0);
        }
        if in_callback() {
            return Err("cannot undeclare from inside a callback".into());
        }
        let sub = Box::from_raw(subscriber);
        sub.slot.clear();
        sub.subscriber.undeclare().wait().map_err(error_text)?;
        Ok(0)
    })
}

// ---------------------------------------------------------------------------
// Queries

pub struct rz_get {
    replies: Receiver<Incoming>,
    /// Why the query could not be sent, once its sender has given up.
    send_error: Arc<Mutex<Option<String>>>,
    ended: bool,
    // Storage behind the views of the last reply handed out: the library's
    // own payload when it lies in one piece, else one copy joining its pieces.
    key: String,
    payload: ZBytes,
    joined: Vec<u8>,
}

/// A reply as it waits for the poller. One whose payload is over the query's
/// bound is let go as it arrives, and only its size goes on: a peer can make
/// the library hold a reply of up to a gigabyte, and nothing of it stays
/// longer than that.
enum Incoming {
    Reply(Reply),
    TooLarge { error: bool, size: usize },
}

impl Incoming {
    fn of(reply: Reply, max_payload: usize) -> Incoming {
        let (error, size) = match reply.result() {
            Ok(sample) => (false, sample.payload().len()),
            Err(error) => (true, error.payload().len()),
        };
        if size > max_payload {
            Incoming::TooLarge { error, size }
        } else {
            Incoming::Reply(reply)
        }
    }
}

/// The sending of one query, run once, on a thread of its own or in place.
struct GetSend {
    send: Box<dyn FnOnce() -> Result<(), String> + Send>,
    /// Where a failure goes for the poller.
    error: Arc<Mutex<Option<String>>>,
    /// Held until a failure is written down, so that the poller sees the end
    /// of the replies only after it.
    keep: mpsc::Sender<Incoming>,
}

impl GetSend {
    fn run_once(slot: &Mutex<Option<GetSend>>) {
        let Some(this) = slot.lock().unwrap_or_else(|e| e.into_inner()).take() else {
            return;
        };
        // A panic is a failure like any other, told to the poller alone.
        let scope = Depth::enter(&EXPORT_DEPTH);
        let failed = match panic::catch_unwind(AssertUnwindSafe(this.send)) {
            Ok(Ok(())) => None,
            Ok(Err(message)) => Some(message),
            Err(payload) => Some(format!("internal error: {}", panic_text(payload))),
        };
        drop(scope);
        if let Some(message) = failed {
            *this.error.lock().unwrap_or_else(|e| e.into_inner()) = Some(message);
        }
        drop(this.keep);
    }
}

pub const RZ_GET_FAILED: c_int = -1;
pub const RZ_GET_PENDING: c_int = 0;
pub const RZ_GET_SAMPLE: c_int = 1;
pub const RZ_GET_ERROR: c_int = 2;
pub const RZ_GET_END: c_int = 3;
pub const RZ_GET_SAMPLE_TOO_LARGE: c_int = 4;
pub const RZ_GET_ERROR_TOO_LARGE: c_int = 5;

#[no_mangle]
pub unsafe extern "C" fn rz_get(
    session: *const rz_session,
    key: *const c_char,
    key_len: usize,
    payload: *const u8,
    payload_len: usize,
    timeout_ms: u64,
    max_reply_payload: usize,
) -> *mut rz_get {
    ffi_call(ptr::null_mut(), || {
        let s = handle(session, "session")?;
        let key = str_arg(key, key_len, "key expression")?;
        let payload = if payload.is_null() {
            if payload_len != 0 {
                return Err(format!("payload is NULL with length {payload_len}"));
            }
            None
        } else {
            Some(bytes_arg(payload, payload_len, "payload")?.to_vec())
        };
        // An unbounded channel: Zenoh's worker never blocks on a slow poller,
        // and the sender is dropped when the query completes or times out,
        // which is how the poller learns the end.
        let (tx, rx) = mpsc::channel::<Incoming>();
        let send_error = Arc::new(Mutex::new(None));
        // A key expression that is none, or a closed session, fails here,
        // before anything is sent.
        let selector = Selector::try_from(key).map_err(error_text)?.into_owned();
        if s.session.is_closed() {
            return Err(error_text(zenoh::session::SessionClosedError));
        }
        let keep = tx.clone();
        let session = s.session.clone();
        let send = move || {
            let mut builder = session
                .get(selector)
                .target(QueryTarget::All)
                .consolidation(ConsolidationMode::None)
                .timeout(Duration::from_millis(timeout_ms));
            if let Some(p) = payload {
                builder = builder.payload(p);
            }
            builder
                .callback(move |reply: Reply| {
                    let _ = tx.send(Incoming::of(reply, max_reply_payload));
                })
                .wait()
                .map_err(error_text)
        };
        let send = Arc::new(Mutex::new(Some(GetSend {
            send: Box::new(send),
            error: send_error.clone(),
            keep,
        })));
        // Sending waits until the link has taken the whole payload, and a link
        // that stopped forwarding holds it for as long as zenoh gives a link
        // (seconds). On a thread of its own that wait leaves the poller, and
        // so the caller's interrupt, free; when no thread can start, the query
        // is sent here, waiting as it must.
        let on_thread = send.clone();
        let spawned = std::thread::Builder::new()
            .name("rz-get-send".into())
            .spawn(move || GetSend::run_once(&on_thread));
        if spawned.is_err() {
            GetSend::run_once(&send);
        }
        Ok(Box::into_raw(Box::new(rz_get {
            replies: rx,
            send_error,
            ended: false,
            key: String::new(),
            payload: ZBytes::new(),
            joined: Vec::new(),
        })))
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_get_next(
    get: *mut rz_get,
    poll_ms: u64,
    out: *mut rz_sample_t,
) -> c_int {
    ffi_call(RZ_GET_FAILED, || {
        let g = get.as_mut().ok_or("query handle is NULL")?;
        let out = out.as_mut().ok_or("output is NULL")?;
        if g.ended {
            return Ok(RZ_GET_END);
        }
        let reply = match g.replies.recv_timeout(Duration::from_millis(poll_ms)) {
            Ok(reply) => reply,
            Err(RecvTimeoutError::Timeout) => return Ok(RZ_GET_PENDING),
            Err(RecvTimeoutError::Disconnected) => {
                g.ended = true;
                let failed = g.send_error.lock().unwrap_or_else(|e| e.into_inner()).take();
                return match failed {
                    Some(error) => Err(error),
                    None => Ok(RZ_GET_END),
                };
            }
        };
        // The last reply's storage goes before the next one is taken.
        g.key.clear();
        g.payload = ZBytes::new();
        g.joined = Vec::new();
        let (kind, payload) = match reply {
            Incoming::TooLarge { error, size } => {
                *out = sample_view("", None);
                out.payload_len = size;
                return Ok(if error { RZ_GET_ERROR_TOO_LARGE } else { RZ_GET_SAMPLE_TOO_LARGE });
            }
            Incoming::Reply(reply) => match reply.into_result() {
                Ok(mut sample) => {
                    g.key.push_str(sample.key_expr().as_str());
                    (RZ_GET_SAMPLE, std::mem::take(sample.payload_mut()))
                }
                Err(mut error) => (RZ_GET_ERROR, std::mem::take(error.payload_mut())),
            },
        };
        // A payload in one piece is lent as it is; one in pieces (a large
        // one comes in many) is joined once, and the pieces let go.
        let joined = match payload.to_bytes() {
            Cow::Borrowed(_) => None,
            Cow::Owned(joined) => Some(joined),
        };
        let view: &[u8] = match joined {
            None => {
                g.payload = payload;
                g.payload.slices().next().unwrap_or(&[])
            }
            Some(joined) => {
                drop(payload);
                g.joined = joined;
                &g.joined
            }
        };
        *out = sample_view(&g.key, Some(view));
        Ok(kind)
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_get_free(get: *mut rz_get) {
    ffi_call((), || {
        if !get.is_null() {
            drop(Box::from_raw(get));
        }
        Ok(())
    })
}

// ---------------------------------------------------------------------------
// Queryables

/// An incoming query: either the one lent to a queryable callback, valid
/// during that call only, or a detached copy that lives until
/// `rz_query_free`. The querier learns that this queryable is done when the
/// last copy is dropped.
pub struct rz_query {
    query: QueryRef,
}

enum QueryRef {
    Lent(*const Query),
    Detached(Query),
}

impl rz_query {
    fn get(&self) -> &Query {
        match &self.query {
            // The lent pointer is only handed out for the duration of the
            // callback that owns the Query.
            QueryRef::Lent(q) => unsafe { &**q },
            QueryRef::Detached(q) => q,
        }
    }
}

pub type rz_query_cb =
    unsafe extern "C" fn(ctx: *mut c_void, query: *mut rz_query, request: *const rz_sample_t);

pub struct rz_queryable {
    queryable: Queryable<()>,
    slot: Arc<Slot<rz_query_cb>>,
}

#[no_mangle]
pub unsafe extern "C" fn rz_declare_queryable(
    session: *const rz_session,
    key: *const c_char,
    key_len: usize,
    callback: Option<rz_query_cb>,
    ctx: *mut c_void,
) -> *mut rz_queryable {
    ffi_call(ptr::null_mut(), || {
        let s = handle(session, "session")?;
        let key = str_arg(key, key_len, "key expression")?;
        let callback = callback.ok_or("callback is NULL")?;
        let slot = Slot::new(callback, ctx);
        let in_zenoh = slot.clone();
        let queryable = s
            .session
            .declare_queryable(key)
            .callback(move |query: Query| {
                in_zenoh.with(|cb, ctx| {
                    let payload = query.payload().map(|p| p.to_bytes());
                    let view = sample_view(query.key_expr().as_str(), payload.as_deref());
                    let mut handle = rz_query {
                        query: QueryRef::Lent(&query),
                    };
                    cb(ctx, &mut handle, &view);
                })
                // Dropping `query` here tells the querier this queryable is done.
            })
            .wait()
            .map_err(error_text)?;
        Ok(Box::into_raw(Box::new(rz_queryable { queryable, slot })))
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_queryable_undeclare(queryable: *mut rz_queryable) -> c_int {
    ffi_call(-1, || {
        if queryable.is_null() {
            return Ok(0);
        }
        if in_callback() {
            return Err("cannot undeclare from inside a callback".into());
        }
        let q = Box::from_raw(queryable);
        q.slot.clear();
        q.queryable.undeclare().wait().map_err(error_text)?;
        Ok(0)
    })
}

unsafe fn query_arg<'a>(query: *mut rz_query) -> Result<&'a Query, String> {
    Ok(handle(query as *const rz_query, "query")?.get())
}

#[no_mangle]
pub unsafe extern "C" fn rz_query_detach(query: *mut rz_query) -> *mut rz_query {
    ffi_call(ptr::null_mut(), || {
        let q = query_arg(query)?;
        Ok(Box::into_raw(Box::new(rz_query {
            query: QueryRef::Detached(q.clone()),
        })))
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_query_free(query: *mut rz_query) -> c_int {
    ffi_call(-1, || {
        if query.is_null() {
            return Ok(0);
        }
        if let QueryRef::Lent(_) = (*query).query {
            return Err("only a detached query can be freed".into());
        }
        drop(Box::from_raw(query));
        Ok(0)
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_query_reply(
    query: *mut rz_query,
    key: *const c_char,
    key_len: usize,
    payload: *const u8,
    payload_len: usize,
) -> c_int {
    ffi_call(-1, || {
        let q = query_arg(query)?;
        let payload = bytes_arg(payload, payload_len, "payload")?.to_vec();
        let result = if key.is_null() {
            q.reply(q.key_expr().clone(), payload).wait()
        } else {
            q.reply(str_arg(key, key_len, "key expression")?, payload)
                .wait()
        };
        result.map_err(error_text)?;
        Ok(0)
    })
}

#[no_mangle]
pub unsafe extern "C" fn rz_query_reply_err(
    query: *mut rz_query,
    payload: *const u8,
    payload_len: usize,
) -> c_int {
    ffi_call(-1, || {
        let q = query_arg(query)?;
        let payload = bytes_arg(payload, payload_len, "payload")?.to_vec();
        q.reply_err(payload).wait().map_err(error_text)?;
        Ok(0)
    })
}

// See .cargo/config.toml: ties this crate's build to the checkout it came from.
const _CHECKOUT: Option<&str> = option_env!("ROVIAL_ZENOH_SHIM_CHECKOUT");

#[cfg(test)]
mod tests;
