"""An independent ICE peer for the interoperability test, on Debian's aioice.

Speaks JSON lines on stdin/stdout: prints its credentials and candidates, reads ours, connects,
echoes the first datagram it receives with the prefix "echo:", reports, and waits for stdin to
close. Only the loopback interface is used.
"""

import asyncio
import json
import sys

import aioice
import aioice.ice

# aioice leaves 127.0.0.1 out of its host addresses; the test must stay on loopback.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


async def main():
    loop = asyncio.get_running_loop()
    controlling = sys.argv[1] == "controlling"
    conn = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await conn.gather_candidates()
    say({
        "ufrag": conn.local_username,
        "pwd": conn.local_password,
        "candidates": ["candidate:" + c.to_sdp() for c in conn.local_candidates],
    })
    remote = json.loads(await loop.run_in_executor(None, sys.stdin.readline))
    conn.remote_username = remote["ufrag"]
    conn.remote_password = remote["pwd"]
    for text in remote["candidates"]:
        await conn.add_remote_candidate(aioice.Candidate.from_sdp(text[len("candidate:"):]))
    await conn.add_remote_candidate(None)
    try:
        await asyncio.wait_for(conn.connect(), 10)
        data = await asyncio.wait_for(conn.recv(), 10)
        await conn.send(b"echo:" + data)
        say({"connected": True, "received": data.decode()})
    except Exception as error:  # reported to the test, which fails with the text
        say({"connected": False, "error": repr(error)})
    await loop.run_in_executor(None, sys.stdin.readline)
    await conn.close()


asyncio.run(main())
