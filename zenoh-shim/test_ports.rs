//! Ports for the tests' own listeners, which must know their port before
//! they listen (a peer's address in another's configuration). The shim's
//! tests and the peer's include this file.
//!
//! A port that was free a moment ago is not enough: a parallel test's
//! socket can take it before the listen (the kernel picks the source port
//! of a connection and a bind to port 0 from its own range, 32768-60999
//! unless set otherwise). These come from a range below that one, which
//! scripts/test-namespace also reserves from the kernel's picks; within a
//! run (ROVIAL_TEST_RUN_DIR) each port is given once, to one test, by a
//! claim file that only one process can create. tests/e2e/ports.py and
//! tests/unit/zenoh_fixture.hpp take theirs the same way.

use std::collections::HashSet;
use std::hash::{BuildHasher, Hasher};
use std::io::ErrorKind;
use std::net::TcpListener;
use std::path::Path;
use std::sync::Mutex;

pub const FIRST: u16 = 20000;
pub const LAST: u16 = 29999;

/// A TCP port on 127.0.0.1 for this test alone.
pub fn free_port() -> u16 {
    let run_dir = std::env::var_os("ROVIAL_TEST_RUN_DIR").filter(|d| !d.is_empty());
    free_port_claimed_in(run_dir.map(|d| Path::new(&d).join("ports")).as_deref())
}

/// A port claimed by a file in `claims`, or outside a run (none) one that
/// this process has not given yet.
pub fn free_port_claimed_in(claims: Option<&Path>) -> u16 {
    let count = u32::from(LAST - FIRST) + 1;
    let start = std::collections::hash_map::RandomState::new()
        .build_hasher()
        .finish() as u32
        % count;
    (0..count)
        .map(|step| FIRST + ((start + step) % count) as u16)
        .find(|&port| claim(claims, port) && TcpListener::bind(("127.0.0.1", port)).is_ok())
        .unwrap_or_else(|| panic!("no free test port left in {FIRST}-{LAST}"))
}

fn claim(claims: Option<&Path>, port: u16) -> bool {
    let Some(claims) = claims else {
        static GIVEN: Mutex<Option<HashSet<u16>>> = Mutex::new(None);
        return GIVEN
            .lock()
            .unwrap()
            .get_or_insert_with(HashSet::new)
            .insert(port);
    };
    std::fs::create_dir_all(claims).unwrap();
    match std::fs::OpenOptions::new()
        .write(true)
        .create_new(true)
        .open(claims.join(port.to_string()))
    {
        Ok(_) => true,
        Err(e) if e.kind() == ErrorKind::AlreadyExists => false,
        Err(e) => panic!("cannot claim test port {port}: {e}"),
    }
}
