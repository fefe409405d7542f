from ssh_probe import Probe
def test_long(soc, soc_user, home):
    p = Probe(home)
    r = p("exec", soc_user.password, "sleep 35; echo late", "--password-auth", "--user", soc_user.name, timeout=90)
    print(r)
    assert r.result == "late\n"
    r = p("sudo", soc_user.password, "sh -c 'sleep 35; echo late'", "--password-auth", "--user", soc_user.name, timeout=90)
    assert r.result["output"] == "late\n"
