# Reads an HTTP multipart/form-data body with Python's own e-mail parser (independent of the
# program's code) and prints its parts as JSON: name, file name, type and the payload in base64.
# usage: parse_multipart.py CONTENT-TYPE BODY-FILE
import base64
import json
import sys
from email import policy
from email.parser import BytesParser

content_type, body_file = sys.argv[1], sys.argv[2]
with open(body_file, "rb") as f:
    body = f.read()
message = BytesParser(policy=policy.HTTP).parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
parts = []
for part in message.iter_parts():
    parts.append({
        "name": part.get_param("name", header="content-disposition"),
        "filename": part.get_filename(),
        "type": part.get_content_type(),
        "data": base64.b64encode(part.get_payload(decode=True)).decode(),
    })
print(json.dumps({
    "multipart": message.is_multipart(),
    "boundary": message.get_boundary(),
    "defects": [type(d).__name__ for d in message.defects],
    "parts": parts,
}))
