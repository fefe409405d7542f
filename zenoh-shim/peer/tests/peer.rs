//! Runs the built rovial-test-peer and talks to it with a zenoh session of
//! our own, over 127.0.0.1 only, multicast scouting off.

use std::io::{BufRead, BufReader};
use std::process::{Child, Command, Stdio};
use std::sync::mpsc::{self, Receiver};
use std::time::{Duration, Instant};

use zenoh::query::{ConsolidationMode, QueryTarget};
use zenoh::{Config, Session, Wait};

/// The peer built beside this test (target/<profile>/ holds both, this test
/// in deps/), wherever the target directory is read from now: the path cargo
/// compiles in is the one the target directory had then.
fn peer() -> std::path::PathBuf {
    let exe = std::env::current_exe().unwrap();
    exe.parent().and_then(|deps| deps.parent()).unwrap().join("rovial-test-peer")
}

#[path = "../../test_ports.rs"]
mod test_ports;
use test_ports::free_port;

struct Peer {
    child: Child,
    lines: Receiver<String>,
    seen: Vec<String>,
}

impl Peer {
    /// Starts the peer listening on a fresh loopback port and waits for
    /// "ready". The peer ends by itself after a minute even if a failed test
    /// never stops it.
    fn start(args: &[&str]) -> (Peer, u16) {
        let port = free_port();
        let listen = format!("tcp/127.0.0.1:{port}");
        let mut child = Command::new(peer())
            .args([
                "--listen",
                &listen,
                "--no-multicast-scouting",
                "--duration",
                "60",
            ])
            .args(args)
            .stdout(Stdio::piped())
            .spawn()
            .unwrap();
        let stdout = child.stdout.take().unwrap();
        let (tx, rx) = mpsc::channel();
        std::thread::spawn(move || {
            for line in BufReader::new(stdout).lines().map_while(Result::ok) {
                if tx.send(line).is_err() {
                    break;
                }
            }
        });
        let mut peer = Peer {
            child,
            lines: rx,
            seen: Vec::new(),
        };
        peer.wait_line(Duration::from_secs(10), |l| l == "ready");
        (peer, port)
    }

    fn wait_line(&mut self, limit: Duration, want: impl Fn(&str) -> bool) {
        assert!(
            self.saw_line(limit, want),
            "no such line; saw {:?}",
            self.seen
        );
    }

    fn saw_line(&mut self, limit: Duration, want: impl Fn(&str) -> bool) -> bool {
        let end = Instant::now() + limit;
        while let Ok(line) = self
            .lines
            .recv_timeout(end.saturating_duration_since(Instant::now()))
        {
            self.seen.push(line.clone());
            if want(&line) {
                return true;
            }
        }
        false
    }

    /// Sends `signal` and returns the exit code and every line printed.
    fn stop(mut self, signal: libc::c_int) -> (Option<i32>, Vec<String>) {
        unsafe { libc::kill(self.child.id() as libc::pid_t, signal) };
        let end = Instant::now() + Duration::from_secs(10);
        let status = loop {
            if let Some(status) = self.child.try_wait().unwrap() {
                break status;
            }
            assert!(Instant::now() < end, "peer did not stop");
            std::thread::sleep(Duration::from_millis(20));
        };
        // The reader thread may lag behind the exit: take its lines up to
        // the end of the output, not only those it has passed on so far.
        let mut seen = std::mem::take(&mut self.seen);
        while let Ok(line) = self
            .lines
            .recv_timeout(end.saturating_duration_since(Instant::now()))
        {
            seen.push(line);
        }
        (status.code(), seen)
    }
}

impl Drop for Peer {
    fn drop(&mut self) {
        let _ = self.child.kill();
        let _ = self.child.wait();
    }
}

fn connect(port: u16) -> Session {
    let config = Config::from_json5(&format!(
        r#"{{ mode: "peer", scouting: {{ multicast: {{ enabled: false }} }},
             connect: {{ endpoints: ["tcp/127.0.0.1:{port}"] }} }}"#
    ))
    .unwrap();
    zenoh::open(config).wait().unwrap()
}

#[derive(Debug, PartialEq)]
enum Got {
    Sample(Vec<u8>),
    Error(Vec<u8>),
}

fn query(
    session: &Session,
    key: &str,
    payload: Option<&[u8]>,
    timeout: Duration,
) -> (Vec<Got>, Duration) {
    let started = Instant::now();
    let mut get = session
        .get(key)
        .target(QueryTarget::All)
        .consolidation(ConsolidationMode::None)
        .timeout(timeout);
    if let Some(p) = payload {
        get = get.payload(p.to_vec());
    }
    let replies = get.wait().unwrap();
    let mut got = Vec::new();
    while let Ok(reply) = replies.recv() {
        got.push(match reply.result() {
            Ok(sample) => Got::Sample(sample.payload().to_bytes().into_owned()),
            Err(error) => Got::Error(error.payload().to_bytes().into_owned()),
        });
    }
    (got, started.elapsed())
}

#[test]
fn publishes_each_key_at_the_rate_and_stops_on_sigterm() {
    let (peer, port) = Peer::start(&[
        "--pub",
        "kx/t/a",
        "--pub",
        "kx/t/b",
        "--rate",
        "50",
        "--duration",
        "30",
    ]);
    let session = connect(port);
    let (tx, rx) = mpsc::channel();
    let _sub = session
        .declare_subscriber("kx/t/*")
        .callback(move |s| {
            let _ = tx.send((s.key_expr().to_string(), Instant::now()));
        })
        .wait()
        .unwrap();
    // Count over one second, after the first sample shows the route is up.
    let (_, first) = rx.recv_timeout(Duration::from_secs(5)).unwrap();
    let window_end = first + Duration::from_millis(1500);
    let (mut a, mut b) = (0, 0);
    while let Ok((key, at)) = rx.recv_timeout(Duration::from_secs(2)) {
        if at > window_end {
            break;
        }
        if at > first + Duration::from_millis(500) {
            if key == "kx/t/a" {
                a += 1
            } else {
                b += 1
            }
        }
    }
    assert!(
        (40..=60).contains(&a) && (40..=60).contains(&b),
        "a={a} b={b} in 1 s"
    );
    session.close().wait().unwrap();

    let (code, lines) = peer.stop(libc::SIGTERM);
    assert_eq!(code, Some(0));
    assert_eq!(lines.last().map(String::as_str), Some("bye"));
    assert!(
        lines.iter().any(|l| l.starts_with("published ")),
        "{lines:?}"
    );
}

#[test]
fn queryables_answer_as_programmed_and_record_payloads() {
    let dir = std::env::temp_dir().join(format!("rovial-test-peer-{}", std::process::id()));
    std::fs::create_dir_all(&dir).unwrap();
    let (mut peer, port) = Peer::start(&[
        "--queryable",
        "kx/t/q=hex:0102ff",
        "--queryable",
        "kx/t/q=err:busy",
        "--queryable",
        "kx/t/silent=silent",
        "--queryable",
        "kx/t/none=none",
        "--reply-delay-ms",
        "300",
        "--record-dir",
        dir.to_str().unwrap(),
    ]);
    let session = connect(port);
    let mut got = Vec::new();
    let end = Instant::now() + Duration::from_secs(5);
    while got.is_empty() && Instant::now() < end {
        got = query(
            &session,
            "kx/t/q",
            Some(b"\x08\x02"),
            Duration::from_secs(3),
        )
        .0;
    }
    assert_eq!(
        got,
        vec![Got::Sample(vec![1, 2, 0xff]), Got::Error(b"busy".to_vec())]
    );
    peer.wait_line(Duration::from_secs(1), |l| l == "query 1 kx/t/q 2");
    assert_eq!(std::fs::read(dir.join("query-1.bin")).unwrap(), b"\x08\x02");

    let (got, took) = query(&session, "kx/t/q", None, Duration::from_secs(3));
    assert_eq!(got.len(), 2);
    assert!(
        took >= Duration::from_millis(300),
        "reply delay not applied: {took:?}"
    );
    peer.wait_line(Duration::from_secs(1), |l| l == "query 2 kx/t/q none");

    // A held query ends with "Timeout" once the querier's time-out passes.
    // Until the declaration has reached us a query ends at once, unanswered.
    let end = Instant::now() + Duration::from_secs(5);
    let (mut got, mut took) = (Vec::new(), Duration::ZERO);
    while got.is_empty() && Instant::now() < end {
        (got, took) = query(&session, "kx/t/silent", None, Duration::from_millis(700));
    }
    // Under load the library may report the time-out more than once.
    assert!(
        !got.is_empty() && got.iter().all(|g| *g == Got::Error(b"Timeout".to_vec())),
        "{got:?}"
    );
    assert!(took >= Duration::from_millis(700));
    // "none" ends the query at once without a reply; the peer's line shows
    // that the query did reach it.
    let end = Instant::now() + Duration::from_secs(5);
    loop {
        let (got, took) = query(&session, "kx/t/none", None, Duration::from_secs(5));
        assert!(
            got.is_empty() && took < Duration::from_secs(2),
            "{got:?} after {took:?}"
        );
        let seen = peer.saw_line(Duration::from_millis(200), |l| {
            l.starts_with("query ") && l.ends_with(" kx/t/none none")
        });
        if seen {
            break;
        }
        assert!(Instant::now() < end, "the peer never saw the query");
    }
    session.close().wait().unwrap();

    let (code, lines) = peer.stop(libc::SIGINT);
    assert_eq!(code, Some(0), "{lines:?}");
    assert_eq!(lines.last().map(String::as_str), Some("bye"));
    let _ = std::fs::remove_dir_all(dir);
}

#[test]
fn a_publish_only_peer_with_count_ends_by_itself() {
    let started = Instant::now();
    let out = Command::new(peer())
        .args([
            "--listen",
            &format!("tcp/127.0.0.1:{}", free_port()),
            "--no-multicast-scouting",
        ])
        .args([
            "--pub",
            "kx/t/c",
            "--rate",
            "100",
            "--count",
            "20",
            "--duration",
            "20",
        ])
        .output()
        .unwrap();
    assert_eq!(out.status.code(), Some(0));
    let text = String::from_utf8(out.stdout).unwrap();
    assert_eq!(text, "ready\npublished 20\nbye\n");
    assert!(started.elapsed() < Duration::from_secs(5));
}
