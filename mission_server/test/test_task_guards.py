"""The installed mission server's task guards as an operator sees them: a navigation request of a
robot that reports no state is refused with its code in the reply, and text that merely quotes a
navigation type's element claims no control."""
import re
import time

from test_operator_link import Client, Server, frame, request, snapshot_global


def field(text, name):
    match = re.search("<%s>([^<]*)</%s>" % (name, name), text)
    assert match, (name, text)
    return match.group(1)


def test_guards_answer_through_the_operator_link():
    server = Server("m41")
    try:
        client = Client(server.port)
        # No robot state was ever reported: the hardware check refuses (0xA301).
        client.send(frame(request(1003, 1, "<Items><Value>5</Value></Items>"), 1))
        frame_id, text = client.reply()
        assert frame_id == 1
        assert field(text, "ErrorStatus") == str(0xA301), text
        assert field(text, "Tasking") == "0", text
        time.sleep(1.5)  # the snapshot is rewritten every second
        claimant = snapshot_global().get("TobeEmployerFd")
        assert claimant is not None and claimant > 0
        client.close()

        # A state report that carries the navigation type's element in a comment claims nothing.
        other = Client(server.port)
        other.send(frame(request(1001, 2, "<!--<Type>1003</Type>-->"), 2))
        other.reply()
        time.sleep(1.5)
        assert snapshot_global().get("TobeEmployerFd") == 0  # the first claimant's connection is gone
        other.close()
    finally:
        assert server.stop() == 0
