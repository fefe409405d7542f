//! Tests of the C ABI through its exported functions, on real sessions
//! connected over 127.0.0.1 with multicast scouting off.

use super::*;

use std::ffi::CStr;
use std::sync::atomic::{AtomicBool, AtomicI32, AtomicPtr, AtomicUsize, Ordering};
use std::time::Instant;

fn last_error() -> String {
    unsafe { CStr::from_ptr(rz_last_error()) }
        .to_string_lossy()
        .into_owned()
}

#[path = "../../test_ports.rs"]
mod test_ports;
use test_ports::free_port;

/// Writes a configuration file named `name` (its extension picks the
/// parser), opens a session from it and removes the file again.
fn open_config(name: &str, body: &str) -> *mut rz_session {
    let path =
        std::env::temp_dir().join(format!("rovial-zenoh-shim-{}-{name}", std::process::id()));
    std::fs::write(&path, body).unwrap();
    let session = open_path(path.to_str().unwrap());
    let _ = std::fs::remove_file(&path);
    session
}

fn open_path(path: &str) -> *mut rz_session {
    unsafe { rz_open(path.as_ptr().cast(), path.len()) }
}

/// Two sessions, `a` listening and `b` connected to it, both loopback only.
struct Pair {
    a: *mut rz_session,
    b: *mut rz_session,
}

impl Pair {
    fn new(tag: &str) -> Pair {
        let port = free_port();
        let base = r#"mode: "peer", scouting: { multicast: { enabled: false } }"#;
        let pair = Pair {
            a: open_config(
                &format!("{tag}-a.json5"),
                &format!(r#"{{ {base}, listen: {{ endpoints: ["tcp/127.0.0.1:{port}"] }} }}"#),
            ),
            b: open_config(
                &format!("{tag}-b.json5"),
                &format!(r#"{{ {base}, connect: {{ endpoints: ["tcp/127.0.0.1:{port}"] }} }}"#),
            ),
        };
        assert!(!pair.a.is_null() && !pair.b.is_null(), "{}", last_error());
        assert!(wait_for(Duration::from_secs(5), || unsafe {
            rz_connected_count(pair.a) >= 1 && rz_connected_count(pair.b) >= 1
        }));
        pair
    }
}

impl Drop for Pair {
    fn drop(&mut self) {
        // After a failed check a callback may be stuck; closing would wait
        // for it and turn the failure into a hang.
        if std::thread::panicking() {
            return;
        }
        unsafe {
            rz_session_free(self.a);
            rz_session_free(self.b);
        }
    }
}

fn wait_for(limit: Duration, mut done: impl FnMut() -> bool) -> bool {
    let end = Instant::now() + limit;
    while Instant::now() < end {
        if done() {
            return true;
        }
        std::thread::sleep(Duration::from_millis(10));
    }
    done()
}

fn put(session: *mut rz_session, key: &str, payload: &[u8]) -> c_int {
    unsafe {
        rz_put(
            session,
            key.as_ptr().cast(),
            key.len(),
            payload.as_ptr(),
            payload.len(),
        )
    }
}

unsafe fn view_bytes<'a>(p: *const u8, len: usize) -> &'a [u8] {
    if len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(p, len)
    }
}

#[derive(Debug, PartialEq)]
enum Got {
    Sample(String, Vec<u8>),
    Error(Vec<u8>),
    SampleTooLarge(usize),
    ErrorTooLarge(usize),
}

/// Sends a query and reads it to its end; returns the replies, the number of
/// polls that came back empty and how long it took.
fn query(
    session: *mut rz_session,
    key: &str,
    payload: Option<&[u8]>,
    timeout_ms: u64,
) -> (Vec<Got>, usize, Duration) {
    query_bounded(session, key, payload, timeout_ms, usize::MAX)
}

fn query_bounded(
    session: *mut rz_session,
    key: &str,
    payload: Option<&[u8]>,
    timeout_ms: u64,
    max_reply_payload: usize,
) -> (Vec<Got>, usize, Duration) {
    let started = Instant::now();
    let (p, n) = payload.map_or((ptr::null(), 0), |p| (p.as_ptr(), p.len()));
    let get = unsafe {
        rz_get(session, key.as_ptr().cast(), key.len(), p, n, timeout_ms, max_reply_payload)
    };
    assert!(!get.is_null(), "{}", last_error());
    let (mut got, mut pending) = (Vec::new(), 0);
    for _ in 0..1000 {
        let mut out = rz_sample_t {
            key: ptr::null(),
            key_len: 0,
            payload: ptr::null(),
            payload_len: 0,
        };
        match unsafe { rz_get_next(get, 20, &mut out) } {
            RZ_GET_PENDING => pending += 1,
            RZ_GET_END => break,
            kind => unsafe {
                let key = String::from_utf8(view_bytes(out.key.cast(), out.key_len).to_vec()).unwrap();
                // Nothing of a reply over the bound is lent.
                let unread = out.payload.is_null() && key.is_empty();
                let payload = if out.payload.is_null() {
                    Vec::new()
                } else {
                    view_bytes(out.payload, out.payload_len).to_vec()
                };
                got.push(match kind {
                    RZ_GET_SAMPLE => Got::Sample(key, payload),
                    RZ_GET_ERROR => Got::Error(payload),
                    RZ_GET_SAMPLE_TOO_LARGE if unread => Got::SampleTooLarge(out.payload_len),
                    RZ_GET_ERROR_TOO_LARGE if unread => Got::ErrorTooLarge(out.payload_len),
                    other => panic!("unexpected {other}: {}", last_error()),
                });
            },
        }
    }
    unsafe { rz_get_free(get) };
    (got, pending, started.elapsed())
}

// ---------------------------------------------------------------------------

#[test]
fn parallel_tests_get_ports_of_their_own_that_the_kernel_never_picks() {
    // The kernel's range for sockets that name no port (a bind to port 0,
    // a connection's source port).
    let range = std::fs::read_to_string("/proc/sys/net/ipv4/ip_local_port_range").unwrap();
    let range: Vec<u16> = range
        .split_whitespace()
        .map(|n| n.parse().unwrap())
        .collect();
    let mine: std::collections::BTreeSet<u16> = (0..32).map(|_| free_port()).collect();
    assert_eq!(mine.len(), 32);
    assert!(
        mine.iter().all(|&p| p < range[0] || p > range[1]),
        "{mine:?} in {range:?}"
    );

    // Every other port claimed already, by a helper of any language: eight
    // threads at once get exactly these, then there is none left.
    struct Removed(std::path::PathBuf);
    impl Drop for Removed {
        fn drop(&mut self) {
            let _ = std::fs::remove_dir_all(&self.0);
        }
    }
    let claims = Removed(
        std::env::temp_dir().join(format!("rovial-zenoh-shim-{}-ports", std::process::id())),
    );
    std::fs::create_dir(&claims.0).unwrap();
    for port in (test_ports::FIRST..=test_ports::LAST).filter(|p| !mine.contains(p)) {
        std::fs::File::create(claims.0.join(port.to_string())).unwrap();
    }
    let claimed_in = Some(claims.0.as_path());
    let mut given: Vec<u16> = std::thread::scope(|s| {
        let threads: Vec<_> = (0..8)
            .map(|_| {
                s.spawn(|| {
                    (0..4)
                        .map(|_| test_ports::free_port_claimed_in(claimed_in))
                        .collect::<Vec<_>>()
                })
            })
            .collect();
        threads
            .into_iter()
            .flat_map(|t| t.join().unwrap())
            .collect()
    });
    given.sort();
    assert_eq!(given, mine.into_iter().collect::<Vec<_>>());
    assert!(panic::catch_unwind(|| test_ports::free_port_claimed_in(claimed_in)).is_err());
}

#[test]
fn error_text_drops_only_a_source_location() {
    let cases = [
        (
            "session closed at /x/zenoh-1.10.2/src/api/session.rs:12.",
            "session closed",
        ),
        (
            "Unsupported file type '.txt' at /r/lib.rs:1503.",
            "Unsupported file type '.txt'",
        ),
        ("close operation timed out", "close operation timed out"),
        ("peer at home", "peer at home"),
        ("bad at /x/lib.rs:12", "bad at /x/lib.rs:12"),
        ("bad at /x/lib.rs:.", "bad at /x/lib.rs:."),
        ("bad at /x/lib.rs:1a.", "bad at /x/lib.rs:1a."),
    ];
    for (input, want) in cases {
        assert_eq!(error_text(input), want, "{input}");
    }
}

#[test]
fn configuration_files_are_parsed_by_extension_and_checked() {
    let off = "scouting: { multicast: { enabled: false } }";
    let cases: [(&str, String, Option<&str>); 5] = [
        ("ok.json5", format!("{{ mode: 'peer', {off} }}"), None),
        (
            "ok.yaml",
            "mode: peer\nscouting:\n  multicast:\n    enabled: false\n".into(),
            None,
        ),
        (
            "bad.txt",
            format!("{{ {off} }}"),
            Some("Unsupported file type"),
        ),
        (
            "unknown.json5",
            format!("{{ {off}, no_such_key: 1 }}"),
            Some("no_such_key"),
        ),
        ("broken.json", "{ \"mode\": ".into(), Some("")),
    ];
    for (name, body, error) in cases {
        let session = open_config(name, &body);
        match error {
            None => assert!(!session.is_null(), "{name}: {}", last_error()),
            Some(text) => {
                assert!(session.is_null(), "{name} was accepted");
                assert!(last_error().contains(text), "{name}: {}", last_error());
                assert!(!last_error().is_empty());
            }
        }
        unsafe { rz_session_free(session) };
    }
    assert!(open_path("/nonexistent/zenoh.json5").is_null());
    assert!(!last_error().contains(".rs:"), "{}", last_error());
}

#[test]
fn bad_arguments_fail_without_crashing() {
    unsafe {
        assert_eq!(rz_put(ptr::null(), c"k".as_ptr(), 1, ptr::null(), 0), -1);
        assert_eq!(last_error(), "session handle is NULL");
        assert!(rz_subscribe(ptr::null(), c"k".as_ptr(), 1, None, ptr::null_mut()).is_null());
        assert_eq!(
            rz_get_next(ptr::null_mut(), 0, ptr::null_mut()),
            RZ_GET_FAILED
        );
        assert_eq!(rz_query_free(ptr::null_mut()), 0);
        assert_eq!(rz_subscriber_undeclare(ptr::null_mut()), 0);
        rz_session_free(ptr::null_mut());
    }
    let pair = Pair::new("args");
    assert_eq!(put(pair.a, "bad//key", b"x"), -1);
    assert!(last_error().contains("bad//key"), "{}", last_error());
    assert_eq!(
        unsafe { rz_put(pair.a, c"k".as_ptr(), 1, ptr::null(), 3) },
        -1,
        "NULL payload with a length"
    );
    let bad_utf8 = [0xffu8, 0xfe];
    assert!(unsafe { rz_get(pair.a, bad_utf8.as_ptr().cast(), 2, ptr::null(), 0, 10, usize::MAX) }.is_null());
    assert!(last_error().contains("UTF-8"));
}

// ---- publish / subscribe -----------------------------------------------------

#[derive(Default)]
struct Inbox {
    samples: Mutex<Vec<(String, Vec<u8>)>>,
}

unsafe extern "C" fn to_inbox(ctx: *mut c_void, s: *const rz_sample_t) {
    let inbox = &*(ctx as *const Inbox);
    let s = &*s;
    let key = String::from_utf8(view_bytes(s.key.cast(), s.key_len).to_vec()).unwrap();
    let payload = view_bytes(s.payload, s.payload_len).to_vec();
    inbox.samples.lock().unwrap().push((key, payload));
}

/// Subscribes `inbox` to `key` on `session`; null on failure.
fn subscribe_to_inbox(session: *mut rz_session, key: &str, inbox: &Inbox) -> *mut rz_subscriber {
    unsafe {
        rz_subscribe(
            session,
            key.as_ptr().cast(),
            key.len(),
            Some(to_inbox),
            inbox as *const Inbox as *mut c_void,
        )
    }
}

#[test]
fn samples_arrive_whole_on_matching_keys_until_undeclared() {
    let pair = Pair::new("pubsub");
    let inbox = Inbox::default();
    let key = "shim/pubsub/**";
    let sub = subscribe_to_inbox(pair.b, key, &inbox);
    assert!(!sub.is_null(), "{}", last_error());
    let binary = [0u8, 1, 0xff, 0, 7];
    // The subscription reaches `a` asynchronously: publish until it arrives.
    assert!(wait_for(Duration::from_secs(5), || {
        put(pair.a, "shim/pubsub/bin", &binary);
        !inbox.samples.lock().unwrap().is_empty()
    }));
    assert_eq!(put(pair.a, "shim/other", b"x"), 0);
    assert_eq!(put(pair.a, "shim/pubsub/deep/empty", b""), 0);
    assert!(wait_for(Duration::from_secs(2), || inbox
        .samples
        .lock()
        .unwrap()
        .iter()
        .any(|(k, _)| k == "shim/pubsub/deep/empty")));
    {
        let samples = inbox.samples.lock().unwrap();
        assert_eq!(samples[0], ("shim/pubsub/bin".to_string(), binary.to_vec()));
        assert!(samples.iter().all(|(k, _)| k != "shim/other"));
        let empty = samples
            .iter()
            .find(|(k, _)| k == "shim/pubsub/deep/empty")
            .unwrap();
        assert!(empty.1.is_empty());
    }
    assert_eq!(unsafe { rz_subscriber_undeclare(sub) }, 0);
    let before = inbox.samples.lock().unwrap().len();
    put(pair.a, "shim/pubsub/bin", &binary);
    std::thread::sleep(Duration::from_millis(200));
    assert_eq!(inbox.samples.lock().unwrap().len(), before);
}

struct Slow {
    running: AtomicI32,
    calls: AtomicUsize,
    released: AtomicBool,
    late_calls: AtomicUsize,
}

unsafe extern "C" fn slow_callback(ctx: *mut c_void, _: *const rz_sample_t) {
    let slow = &*(ctx as *const Slow);
    if slow.released.load(Ordering::SeqCst) {
        slow.late_calls.fetch_add(1, Ordering::SeqCst);
    }
    slow.running.fetch_add(1, Ordering::SeqCst);
    slow.calls.fetch_add(1, Ordering::SeqCst);
    std::thread::sleep(Duration::from_millis(300));
    slow.running.fetch_sub(1, Ordering::SeqCst);
}

#[test]
fn undeclare_waits_for_a_running_callback_and_no_call_follows() {
    let pair = Pair::new("slow");
    let slow = Slow {
        running: AtomicI32::new(0),
        calls: AtomicUsize::new(0),
        released: AtomicBool::new(false),
        late_calls: AtomicUsize::new(0),
    };
    let key = "shim/slow";
    let sub = unsafe {
        rz_subscribe(
            pair.b,
            key.as_ptr().cast(),
            key.len(),
            Some(slow_callback),
            &slow as *const Slow as *mut c_void,
        )
    };
    let stop = AtomicBool::new(false);
    let publisher = pair.a as usize; // sessions are thread-safe handles
    std::thread::scope(|scope| {
        scope.spawn(|| {
            for _ in 0..1000 {
                if stop.load(Ordering::SeqCst) {
                    break;
                }
                put(publisher as *mut rz_session, key, b"");
                std::thread::sleep(Duration::from_millis(5));
            }
        });
        assert!(wait_for(Duration::from_secs(5), || slow
            .running
            .load(Ordering::SeqCst)
            > 0));
        let started = Instant::now();
        assert_eq!(unsafe { rz_subscriber_undeclare(sub) }, 0);
        let waited = started.elapsed();
        assert_eq!(
            slow.running.load(Ordering::SeqCst),
            0,
            "a callback still runs"
        );
        assert!(
            waited >= Duration::from_millis(50),
            "did not wait: {waited:?}"
        );
        slow.released.store(true, Ordering::SeqCst);
        let calls = slow.calls.load(Ordering::SeqCst);
        std::thread::sleep(Duration::from_millis(400));
        stop.store(true, Ordering::SeqCst);
        assert_eq!(slow.calls.load(Ordering::SeqCst), calls);
        assert_eq!(slow.late_calls.load(Ordering::SeqCst), 0);
    });
}

struct SelfUndeclare {
    session: *mut rz_session,
    subscriber: AtomicPtr<rz_subscriber>,
    tried: AtomicBool,
    result: Mutex<Option<[(c_int, String); 2]>>,
}

unsafe extern "C" fn undeclare_self(ctx: *mut c_void, _: *const rz_sample_t) {
    let me = &*(ctx as *const SelfUndeclare);
    if !me.tried.swap(true, Ordering::SeqCst) {
        // No lock held here: if a refusal were missing, this call would hang
        // and the test would fail on its time limit instead of hanging too.
        let undeclared = rz_subscriber_undeclare(me.subscriber.load(Ordering::SeqCst));
        let undeclare_error = last_error();
        let closed = rz_close(me.session);
        *me.result.lock().unwrap() = Some([(undeclared, undeclare_error), (closed, last_error())]);
    }
}

#[test]
fn undeclare_from_inside_a_callback_is_refused_and_the_handle_stays_valid() {
    let pair = Pair::new("self");
    let me = SelfUndeclare {
        session: pair.b,
        subscriber: AtomicPtr::new(ptr::null_mut()),
        tried: AtomicBool::new(false),
        result: Mutex::new(None),
    };
    let key = "shim/self";
    let sub = unsafe {
        rz_subscribe(
            pair.b,
            key.as_ptr().cast(),
            key.len(),
            Some(undeclare_self),
            &me as *const SelfUndeclare as *mut c_void,
        )
    };
    me.subscriber.store(sub, Ordering::SeqCst);
    assert!(wait_for(Duration::from_secs(5), || {
        put(pair.a, key, b"");
        me.result.lock().unwrap().is_some()
    }));
    for (rc, error) in me.result.lock().unwrap().clone().unwrap() {
        assert_eq!(rc, -1);
        assert!(error.contains("inside a callback"), "{error}");
    }
    assert_eq!(unsafe { rz_subscriber_undeclare(sub) }, 0);
    // The refused close left the session working.
    assert_eq!(put(pair.b, key, b""), 0);
}

// ---- queries -------------------------------------------------------------------

#[derive(Default)]
struct Server {
    seen: Mutex<Vec<Option<Vec<u8>>>>,
    wrong_key_rc: AtomicI32,
    free_lent_rc: AtomicI32,
    held: Mutex<Vec<usize>>,
}

unsafe extern "C" fn answer_three(ctx: *mut c_void, q: *mut rz_query, req: *const rz_sample_t) {
    let server = &*(ctx as *const Server);
    let req = &*req;
    let payload =
        (!req.payload.is_null()).then(|| view_bytes(req.payload, req.payload_len).to_vec());
    server.seen.lock().unwrap().push(payload);
    rz_query_reply(q, ptr::null(), 0, b"one".as_ptr(), 3);
    rz_query_reply(q, req.key, req.key_len, b"two".as_ptr(), 3);
    let elsewhere = "elsewhere/x";
    server.wrong_key_rc.store(
        rz_query_reply(
            q,
            elsewhere.as_ptr().cast(),
            elsewhere.len(),
            b"x".as_ptr(),
            1,
        ),
        Ordering::SeqCst,
    );
    rz_query_reply_err(q, b"nope".as_ptr(), 4);
    server
        .free_lent_rc
        .store(rz_query_free(q), Ordering::SeqCst);
}

unsafe extern "C" fn hold(ctx: *mut c_void, q: *mut rz_query, _: *const rz_sample_t) {
    let server = &*(ctx as *const Server);
    server
        .held
        .lock()
        .unwrap()
        .push(rz_query_detach(q) as usize);
}

unsafe extern "C" fn ignore(_: *mut c_void, _: *mut rz_query, _: *const rz_sample_t) {}

fn declare(
    session: *mut rz_session,
    key: &str,
    cb: rz_query_cb,
    ctx: &Server,
) -> *mut rz_queryable {
    let q = unsafe {
        rz_declare_queryable(
            session,
            key.as_ptr().cast(),
            key.len(),
            Some(cb),
            ctx as *const Server as *mut c_void,
        )
    };
    assert!(!q.is_null(), "{}", last_error());
    q
}

#[test]
fn every_reply_arrives_in_order_and_the_payload_reaches_the_queryable() {
    let pair = Pair::new("replies");
    let server = Server::default();
    let q = declare(pair.a, "shim/q/echo", answer_three, &server);
    let mut replies = Vec::new();
    assert!(wait_for(Duration::from_secs(5), || {
        replies = query(pair.b, "shim/q/echo", Some(b"hello\0"), 1000).0;
        !replies.is_empty()
    }));
    let want = vec![
        Got::Sample("shim/q/echo".into(), b"one".to_vec()),
        Got::Sample("shim/q/echo".into(), b"two".to_vec()),
        Got::Error(b"nope".to_vec()),
    ];
    assert_eq!(replies, want);
    assert_eq!(server.wrong_key_rc.load(Ordering::SeqCst), -1);
    assert_eq!(server.free_lent_rc.load(Ordering::SeqCst), -1);
    // No payload and an empty one are told apart.
    assert_eq!(query(pair.b, "shim/q/echo", None, 1000).0, want);
    assert_eq!(query(pair.b, "shim/q/echo", Some(b""), 1000).0, want);
    let seen = server.seen.lock().unwrap();
    let n = seen.len();
    assert_eq!(
        seen[n - 3..],
        [Some(b"hello\0".to_vec()), None, Some(vec![])]
    );
    drop(seen);
    assert_eq!(unsafe { rz_queryable_undeclare(q) }, 0);
}

/// Larger than one batch of the link: it travels, and arrives, in pieces.
const BIG: usize = 300_000;

unsafe extern "C" fn answer_big(_: *mut c_void, q: *mut rz_query, _: *const rz_sample_t) {
    let text: Vec<u8> = (0..BIG).map(|i| (i % 251) as u8).collect();
    rz_query_reply(q, ptr::null(), 0, text.as_ptr(), BIG);
    rz_query_reply_err(q, text.as_ptr(), BIG - 1);
    rz_query_reply(q, ptr::null(), 0, b"small".as_ptr(), 5);
}

#[test]
fn a_reply_over_the_bound_is_told_by_its_size_alone_and_one_within_arrives_whole() {
    let pair = Pair::new("bound");
    let server = Server::default();
    let q = declare(pair.a, "shim/q/big", answer_big, &server);
    let text: Vec<u8> = (0..BIG).map(|i| (i % 251) as u8).collect();
    let mut replies = Vec::new();
    assert!(wait_for(Duration::from_secs(5), || {
        replies = query_bounded(pair.b, "shim/q/big", None, 5000, BIG).0;
        !replies.is_empty()
    }));
    assert!(
        replies
            == vec![
                Got::Sample("shim/q/big".into(), text.clone()),
                Got::Error(text[..BIG - 1].to_vec()),
                Got::Sample("shim/q/big".into(), b"small".to_vec()),
            ],
        "{:?}",
        replies.iter().map(|r| format!("{r:?}").chars().take(80).collect::<String>()).collect::<Vec<_>>()
    );
    assert_eq!(
        query_bounded(pair.b, "shim/q/big", None, 5000, BIG - 2).0,
        vec![
            Got::SampleTooLarge(BIG),
            Got::ErrorTooLarge(BIG - 1),
            Got::Sample("shim/q/big".into(), b"small".to_vec()),
        ]
    );
    assert_eq!(unsafe { rz_queryable_undeclare(q) }, 0);
}

#[test]
fn a_query_ends_with_timeout_only_while_a_queryable_holds_it() {
    let pair = Pair::new("timeout");
    let server = Server::default();
    let held = declare(pair.a, "shim/q/held", hold, &server);
    let silent = declare(pair.a, "shim/q/none", ignore, &server);
    // Let both declarations reach `b`: a held query times out once they have.
    assert!(wait_for(Duration::from_secs(5), || !query(
        pair.b,
        "shim/q/held",
        None,
        100
    )
    .0
    .is_empty()));

    let (got, pending, took) = query(pair.b, "shim/q/held", None, 400);
    assert_eq!(got, vec![Got::Error(b"Timeout".to_vec())]);
    assert!(
        took >= Duration::from_millis(400) && took < Duration::from_secs(3),
        "{took:?}"
    );
    assert!(pending >= 5, "polls returned while waiting: {pending}");

    // A queryable that returns without replying, or none at all: the query
    // ends at once and without any reply.
    for key in ["shim/q/none", "shim/q/nobody"] {
        let (got, _, took) = query(pair.b, key, None, 3000);
        assert!(got.is_empty(), "{key}: {got:?}");
        assert!(took < Duration::from_secs(1), "{key}: {took:?}");
    }

    // A detached query answered later from another thread ends the query
    // when it is freed, long before the time-out.
    std::thread::scope(|scope| {
        let before = server.held.lock().unwrap().len();
        let server = &server;
        scope.spawn(move || {
            assert!(wait_for(Duration::from_secs(3), || server
                .held
                .lock()
                .unwrap()
                .len()
                > before));
            std::thread::sleep(Duration::from_millis(200));
            let q = server.held.lock().unwrap().remove(before) as *mut rz_query;
            unsafe {
                assert_eq!(rz_query_reply(q, ptr::null(), 0, b"late".as_ptr(), 4), 0);
                assert_eq!(rz_query_free(q), 0);
            }
        });
        let (got, _, took) = query(pair.b, "shim/q/held", None, 5000);
        assert_eq!(
            got,
            vec![Got::Sample("shim/q/held".into(), b"late".to_vec())]
        );
        assert!(
            took >= Duration::from_millis(150) && took < Duration::from_secs(3),
            "{took:?}"
        );
    });
    for q in server.held.lock().unwrap().drain(..) {
        unsafe { rz_query_free(q as *mut rz_query) };
    }
    unsafe {
        assert_eq!(rz_queryable_undeclare(held), 0);
        assert_eq!(rz_queryable_undeclare(silent), 0);
    }
}

// ---- close ---------------------------------------------------------------------

#[test]
fn close_is_idempotent_and_later_calls_fail_cleanly() {
    let pair = Pair::new("close");
    let inbox = Inbox::default();
    let key = "shim/close";
    let sub = subscribe_to_inbox(pair.b, key, &inbox);
    assert!(!sub.is_null());
    unsafe {
        assert_eq!(rz_close(pair.b), 0);
        assert_eq!(rz_close(pair.b), 0);
        assert_eq!(put(pair.b, key, b"x"), -1);
        assert!(last_error().contains("closed"), "{}", last_error());
        assert!(rz_get(pair.b, key.as_ptr().cast(), key.len(), ptr::null(), 0, 100, usize::MAX).is_null());
        // Undeclaring after the session closed is still fine.
        assert_eq!(rz_subscriber_undeclare(sub), 0);
    }
}
