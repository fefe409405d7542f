//! rovial-test-peer: a Zenoh peer for tests and manual checks.
//!
//! It publishes keys at a fixed rate, answers queries with programmed
//! replies, and prints what it sees, all on the same zenoh build as rovial's
//! shim. Every wait is bounded by its arguments or ends on SIGINT/SIGTERM.

use std::collections::BTreeMap;
use std::io::Write;
use std::path::PathBuf;
use std::process::ExitCode;
use std::sync::atomic::{AtomicBool, AtomicU64, Ordering};
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use zenoh::query::Query;
use zenoh::sample::Sample;
use zenoh::{Config, Session, Wait};

const USAGE: &str = "\
usage: rovial-test-peer [options]

Session:
  --config FILE            load a Zenoh configuration (.json5, .json, .yaml);
                           the options below override it
  --mode peer|client       session mode (default: the configuration's, else peer)
  --listen ENDPOINT        listen on ENDPOINT, e.g. tcp/127.0.0.1:7447 (repeatable)
  --connect ENDPOINT       connect to ENDPOINT (repeatable)
  --no-multicast-scouting  turn multicast scouting off

Publishing:
  --pub KEY                publish on KEY (repeatable)
  --rate HZ                samples per second on each key (default 10)
  --count N                stop publishing after N samples on each key
  --payload-hex HEX        payload of every sample (default: the sample's
  --payload-file FILE        sequence number as decimal text)
  --payload-text TEXT

Answering queries:
  --queryable KEY=REPLY    answer queries on KEY (repeatable). REPLY is one of
                           hex:HEX, text:TEXT, file:PATH (a sample reply),
                           err:TEXT (an error reply), none (finish at once
                           without a reply) or silent (never finish: the
                           querier waits for its time-out).
                           Several REPLY for one KEY are sent in that order.
  --reply-delay-ms MS      wait MS milliseconds before replying (default 0)
  --record-dir DIR         save each query's payload as DIR/query-N.bin

Listening:
  --sub KEY                print every sample received on KEY (repeatable)

Lifetime:
  --duration S             exit after S seconds (default: run until SIGINT or
                           SIGTERM, or until publishing with --count is done
                           when nothing else is declared)

Output lines (stdout): \"ready\" once everything is declared;
\"query N KEY LEN\" per query received (LEN is \"none\" without payload);
\"sample KEY LEN\" per sample received; at exit \"published N\" (samples sent
on all keys together) and \"bye\".
";

static STOP: AtomicBool = AtomicBool::new(false);

extern "C" fn on_signal(_: libc::c_int) {
    STOP.store(true, Ordering::SeqCst);
}

fn install_signal_handlers() {
    unsafe {
        let mut action: libc::sigaction = std::mem::zeroed();
        action.sa_sigaction = on_signal as extern "C" fn(libc::c_int) as usize;
        libc::sigemptyset(&mut action.sa_mask);
        libc::sigaction(libc::SIGINT, &action, std::ptr::null_mut());
        libc::sigaction(libc::SIGTERM, &action, std::ptr::null_mut());
    }
}

/// Prints one line and flushes, ignoring a closed stdout: the peer must not
/// die because the test that started it stopped reading.
fn say(line: &str) {
    let mut out = std::io::stdout().lock();
    let _ = writeln!(out, "{line}");
    let _ = out.flush();
}

/// Sleeps until `deadline` in short slices, returning false when a stop was
/// requested before it.
fn sleep_until(deadline: Instant) -> bool {
    loop {
        if STOP.load(Ordering::SeqCst) {
            return false;
        }
        let now = Instant::now();
        if now >= deadline {
            return true;
        }
        std::thread::sleep((deadline - now).min(Duration::from_millis(50)));
    }
}

#[derive(Clone, Debug, PartialEq)]
enum Answer {
    Sample(Vec<u8>),
    Error(Vec<u8>),
    /// Finish without replying.
    Nothing,
    /// Hold the query unanswered until the peer exits.
    Silent,
}

#[derive(Default, Debug)]
struct Options {
    config: Option<PathBuf>,
    mode: Option<String>,
    listen: Vec<String>,
    connect: Vec<String>,
    no_multicast_scouting: bool,
    publish: Vec<String>,
    rate: Option<f64>,
    count: Option<u64>,
    payload: Option<Vec<u8>>,
    queryables: BTreeMap<String, Vec<Answer>>,
    reply_delay: Duration,
    record_dir: Option<PathBuf>,
    subscribe: Vec<String>,
    duration: Option<Duration>,
}

fn parse_hex(text: &str) -> Result<Vec<u8>, String> {
    let digits: Vec<u8> = text.bytes().filter(|b| !b.is_ascii_whitespace()).collect();
    if !digits.len().is_multiple_of(2) {
        return Err(format!("odd number of hex digits in '{text}'"));
    }
    digits
        .chunks(2)
        .map(|pair| {
            std::str::from_utf8(pair)
                .ok()
                .and_then(|p| u8::from_str_radix(p, 16).ok())
                .ok_or_else(|| format!("invalid hex '{text}'"))
        })
        .collect()
}

fn parse_answer(reply: &str) -> Result<Answer, String> {
    match reply {
        "silent" => return Ok(Answer::Silent),
        "none" => return Ok(Answer::Nothing),
        _ => {}
    }
    let (kind, value) = reply
        .split_once(':')
        .ok_or_else(|| format!("invalid reply '{reply}'"))?;
    match kind {
        "hex" => Ok(Answer::Sample(parse_hex(value)?)),
        "text" => Ok(Answer::Sample(value.as_bytes().to_vec())),
        "file" => std::fs::read(value)
            .map(Answer::Sample)
            .map_err(|e| format!("cannot read {value}: {e}")),
        "err" => Ok(Answer::Error(value.as_bytes().to_vec())),
        _ => Err(format!("invalid reply kind '{kind}' in '{reply}'")),
    }
}

fn parse_args(args: &[String]) -> Result<Options, String> {
    let mut o = Options::default();
    let mut it = args.iter();
    while let Some(arg) = it.next() {
        let mut value = |name: &str| {
            it.next()
                .cloned()
                .ok_or_else(|| format!("{name} needs a value"))
        };
        match arg.as_str() {
            "--config" => o.config = Some(PathBuf::from(value(arg)?)),
            "--mode" => {
                let m = value(arg)?;
                if m != "peer" && m != "client" {
                    return Err(format!("invalid mode '{m}'"));
                }
                o.mode = Some(m);
            }
            "--listen" => o.listen.push(value(arg)?),
            "--connect" => o.connect.push(value(arg)?),
            "--no-multicast-scouting" => o.no_multicast_scouting = true,
            "--pub" => o.publish.push(value(arg)?),
            "--rate" => {
                let r: f64 = value(arg)?
                    .parse()
                    .map_err(|_| "invalid --rate".to_string())?;
                if !(r.is_finite() && r > 0.0) {
                    return Err("--rate must be a positive number".into());
                }
                o.rate = Some(r);
            }
            "--count" => {
                o.count = Some(
                    value(arg)?
                        .parse()
                        .map_err(|_| "invalid --count".to_string())?,
                )
            }
            "--payload-hex" => o.payload = Some(parse_hex(&value(arg)?)?),
            "--payload-text" => o.payload = Some(value(arg)?.into_bytes()),
            "--payload-file" => {
                let path = value(arg)?;
                o.payload =
                    Some(std::fs::read(&path).map_err(|e| format!("cannot read {path}: {e}"))?);
            }
            "--queryable" => {
                let given = value(arg)?;
                let (key, answer) = given
                    .split_once('=')
                    .ok_or_else(|| format!("invalid --queryable '{given}'"))?;
                o.queryables
                    .entry(key.to_string())
                    .or_default()
                    .push(parse_answer(answer)?);
            }
            "--reply-delay-ms" => {
                o.reply_delay = Duration::from_millis(
                    value(arg)?
                        .parse()
                        .map_err(|_| "invalid --reply-delay-ms".to_string())?,
                )
            }
            "--record-dir" => o.record_dir = Some(PathBuf::from(value(arg)?)),
            "--sub" => o.subscribe.push(value(arg)?),
            "--duration" => {
                let s: f64 = value(arg)?
                    .parse()
                    .map_err(|_| "invalid --duration".to_string())?;
                o.duration = Some(
                    Duration::try_from_secs_f64(s).map_err(|_| "invalid --duration".to_string())?,
                );
            }
            "-h" | "--help" => return Err(String::new()),
            other => return Err(format!("unknown argument '{other}'")),
        }
    }
    if o.publish.is_empty() && (o.rate.is_some() || o.count.is_some() || o.payload.is_some()) {
        return Err("--rate, --count and --payload-* need --pub".into());
    }
    Ok(o)
}

fn json_string_array(items: &[String]) -> String {
    let quoted: Vec<String> = items
        .iter()
        .map(|s| format!("\"{}\"", s.replace('\\', "\\\\").replace('"', "\\\"")))
        .collect();
    format!("[{}]", quoted.join(","))
}

fn build_config(o: &Options) -> Result<Config, String> {
    let mut config = match &o.config {
        Some(path) => {
            Config::from_file(path).map_err(|e| format!("cannot load {}: {e}", path.display()))?
        }
        None => Config::default(),
    };
    let mut set = |key: &str, value: String| {
        config
            .insert_json5(key, &value)
            .map_err(|e| format!("cannot set {key}: {e}"))
    };
    if let Some(mode) = &o.mode {
        set("mode", format!("\"{mode}\""))?;
    }
    if !o.listen.is_empty() {
        set("listen/endpoints", json_string_array(&o.listen))?;
    }
    if !o.connect.is_empty() {
        set("connect/endpoints", json_string_array(&o.connect))?;
    }
    if o.no_multicast_scouting {
        set("scouting/multicast/enabled", "false".into())?;
    }
    Ok(config)
}

struct Responder {
    answers: Vec<Answer>,
    delay: Duration,
    record_dir: Option<PathBuf>,
    received: Arc<AtomicU64>,
    /// Queries held unanswered; the querier is told nothing until they drop.
    held: Mutex<Vec<Query>>,
}

impl Responder {
    fn handle(self: &Arc<Self>, query: Query) {
        let n = self.received.fetch_add(1, Ordering::SeqCst) + 1;
        let payload = query.payload().map(|p| p.to_bytes().into_owned());
        if let (Some(dir), Some(bytes)) = (&self.record_dir, &payload) {
            if let Err(e) = std::fs::write(dir.join(format!("query-{n}.bin")), bytes) {
                eprintln!("rovial-test-peer: cannot record query {n}: {e}");
            }
        }
        let len = payload
            .as_ref()
            .map_or("none".to_string(), |p| p.len().to_string());
        say(&format!("query {n} {} {len}", query.key_expr()));
        if self.delay.is_zero() {
            self.answer(&query);
        } else {
            // Hold the query on a thread of our own: Zenoh's worker is not
            // blocked, and the querier keeps waiting until the query drops.
            let me = Arc::clone(self);
            std::thread::spawn(move || {
                if sleep_until(Instant::now() + me.delay) {
                    me.answer(&query);
                }
            });
        }
    }

    fn answer(&self, query: &Query) {
        for answer in &self.answers {
            let result = match answer {
                Answer::Sample(bytes) => {
                    query.reply(query.key_expr().clone(), bytes.clone()).wait()
                }
                Answer::Error(bytes) => query.reply_err(bytes.clone()).wait(),
                Answer::Nothing => Ok(()),
                Answer::Silent => {
                    self.held
                        .lock()
                        .unwrap_or_else(|e| e.into_inner())
                        .push(query.clone());
                    Ok(())
                }
            };
            if let Err(e) = result {
                eprintln!(
                    "rovial-test-peer: reply on {} failed: {e}",
                    query.key_expr()
                );
            }
        }
    }
}

fn run(o: Options) -> Result<(), String> {
    let session: Session = zenoh::open(build_config(&o)?)
        .wait()
        .map_err(|e| format!("cannot open a session: {e}"))?;
    let result = serve(&session, &o);
    if let Err(e) = session.close().wait() {
        eprintln!("rovial-test-peer: close failed: {e}");
    }
    result
}

fn serve(session: &Session, o: &Options) -> Result<(), String> {
    let started = Instant::now();
    let end = o.duration.map(|d| started + d);
    let received = Arc::new(AtomicU64::new(0));

    let mut subscribers = Vec::new();
    for key in &o.subscribe {
        let sub = session
            .declare_subscriber(key.as_str())
            .callback(|sample: Sample| {
                say(&format!(
                    "sample {} {}",
                    sample.key_expr(),
                    sample.payload().len()
                ))
            })
            .wait()
            .map_err(|e| format!("cannot subscribe to {key}: {e}"))?;
        subscribers.push(sub);
    }
    let mut queryables = Vec::new();
    for (key, answers) in &o.queryables {
        let responder = Arc::new(Responder {
            answers: answers.clone(),
            delay: o.reply_delay,
            record_dir: o.record_dir.clone(),
            received: Arc::clone(&received),
            held: Mutex::new(Vec::new()),
        });
        let q = session
            .declare_queryable(key.as_str())
            .callback(move |query| responder.handle(query))
            .wait()
            .map_err(|e| format!("cannot declare queryable on {key}: {e}"))?;
        queryables.push(q);
    }
    let mut publishers = Vec::new();
    for key in &o.publish {
        publishers.push(
            session
                .declare_publisher(key.as_str())
                .wait()
                .map_err(|e| format!("cannot publish on {key}: {e}"))?,
        );
    }
    say("ready");

    let mut published: u64 = 0;
    if !publishers.is_empty() {
        let period = Duration::from_secs_f64(1.0 / o.rate.unwrap_or(10.0));
        let mut seq: u64 = 0;
        while o.count.is_none_or(|c| seq < c) {
            let due = started + period.mul_f64(seq as f64);
            let due = end.map_or(due, |e| due.min(e));
            if !sleep_until(due) || end.is_some_and(|e| Instant::now() >= e) {
                break;
            }
            let payload = o
                .payload
                .clone()
                .unwrap_or_else(|| seq.to_string().into_bytes());
            for p in &publishers {
                p.put(payload.clone())
                    .wait()
                    .map_err(|e| format!("put on {} failed: {e}", p.key_expr()))?;
                published += 1;
            }
            seq += 1;
        }
    }
    // Stay for queries and samples, unless publishing was all there was to do.
    let only_publishing = !publishers.is_empty() && queryables.is_empty() && subscribers.is_empty();
    if !only_publishing {
        match end {
            Some(e) => {
                sleep_until(e);
            }
            None => while sleep_until(Instant::now() + Duration::from_millis(200)) {},
        }
    }
    say(&format!("published {published}"));
    for q in queryables {
        let _ = q.undeclare().wait();
    }
    for s in subscribers {
        let _ = s.undeclare().wait();
    }
    Ok(())
}

fn main() -> ExitCode {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let options = match parse_args(&args) {
        Ok(o) => o,
        Err(e) if e.is_empty() => {
            print!("{USAGE}");
            return ExitCode::SUCCESS;
        }
        Err(e) => {
            eprintln!("rovial-test-peer: {e}\n\n{USAGE}");
            return ExitCode::from(2);
        }
    };
    install_signal_handlers();
    match run(options) {
        Ok(()) => {
            say("bye");
            ExitCode::SUCCESS
        }
        Err(e) => {
            eprintln!("rovial-test-peer: {e}");
            ExitCode::from(1)
        }
    }
}

// See .cargo/config.toml: ties this crate's build to the checkout it came from.
const _CHECKOUT: Option<&str> = option_env!("ROVIAL_ZENOH_SHIM_CHECKOUT");

#[cfg(test)]
mod tests {
    use super::*;

    fn args(list: &[&str]) -> Vec<String> {
        list.iter().map(|s| s.to_string()).collect()
    }

    #[test]
    fn reply_forms() {
        let cases: &[(&str, Result<Answer, ()>)] = &[
            ("hex:0a ff", Ok(Answer::Sample(vec![0x0a, 0xff]))),
            ("hex:", Ok(Answer::Sample(vec![]))),
            ("text:a:b", Ok(Answer::Sample(b"a:b".to_vec()))),
            ("err:busy", Ok(Answer::Error(b"busy".to_vec()))),
            ("silent", Ok(Answer::Silent)),
            ("none", Ok(Answer::Nothing)),
            ("hex:abc", Err(())),
            ("hex:zz", Err(())),
            ("file:/nonexistent/reply.bin", Err(())),
            ("bogus:1", Err(())),
            ("nocolon", Err(())),
        ];
        for (reply, want) in cases {
            assert_eq!(parse_answer(reply).map_err(|_| ()), *want, "{reply}");
        }
    }

    #[test]
    fn repeated_queryable_keeps_reply_order() {
        let o = parse_args(&args(&[
            "--queryable",
            "k/a=hex:01",
            "--queryable",
            "k/b=silent",
            "--queryable",
            "k/a=err:x",
        ]))
        .unwrap();
        assert_eq!(
            o.queryables["k/a"],
            vec![Answer::Sample(vec![1]), Answer::Error(b"x".to_vec())]
        );
        assert_eq!(o.queryables["k/b"], vec![Answer::Silent]);
    }

    #[test]
    fn rejected_arguments() {
        for bad in [
            &["--rate", "5"][..],
            &["--pub", "k", "--rate", "0"],
            &["--pub", "k", "--rate", "nan"],
            &["--mode", "router"],
            &["--listen"],
            &["--queryable", "k"],
            &["--duration", "-1"],
            &["--what"],
        ] {
            assert!(parse_args(&args(bad)).is_err(), "{bad:?}");
        }
    }

    #[test]
    fn command_line_overrides_reach_the_config() {
        let o = parse_args(&args(&[
            "--listen",
            "tcp/127.0.0.1:7447",
            "--connect",
            "tcp/[::1]:7448",
            "--no-multicast-scouting",
            "--mode",
            "client",
        ]))
        .unwrap();
        let c = build_config(&o).unwrap();
        assert_eq!(c.get_json("mode").unwrap(), "\"client\"");
        assert_eq!(c.get_json("scouting/multicast/enabled").unwrap(), "false");
        assert!(c
            .get_json("listen/endpoints")
            .unwrap()
            .contains("tcp/127.0.0.1:7447"));
        assert!(c
            .get_json("connect/endpoints")
            .unwrap()
            .contains("tcp/[::1]:7448"));
    }
}
