// Runs the pinned s3rver (which ships no executable) with the command-line
// options of its own CLI: node --openssl-legacy-provider serve.js -d DIR ...
'use strict';
require('@20minutes/s3rver/lib/cli.js').parseAsync(process.argv);
