// A peer for speed, not an equal: DuckDB reads the same sources as the converter (every *.txt
// below the working directory but log.txt and Zusammenfassung*, in walk order), every field as
// text (';' between fields, no header, no quoting), and writes one file per (field 1, field 7)
// with PARTITION_BY into <output>/client=<field 1>/period=<field 7>/, a data_<n>.csv there for
// each thread that met the group. Its files are not the converter's bytes (its own names, LF line
// ends, a group's lines spread over several files).
//
//   node bench/duckdb_peer.js <node_modules holding @duckdb/node-api> <output directory> <threads>
//
// Exits 0 once the files are written; prints nothing.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, output, threads] = process.argv.slice(2);
const { DuckDBInstance } = require(path.join(modules, '@duckdb', 'node-api'));

// The widest line of the corpora has 14 fields (13 and the empty one after the last ';'); a
// shorter one is padded, a longer one would be an error.
const k_columns = 14;

function sources() {
  return fs
    .readdirSync('.', { recursive: true })
    .filter((name) => {
      const base = path.basename(name);
      return base.endsWith('.txt') && !base.startsWith('Zusammenfassung') && base !== 'log.txt';
    })
    .map((name) => './' + name.split(path.sep).join('/'));
}

function quoted(text) {
  return "'" + text.replaceAll("'", "''") + "'";
}

async function main() {
  const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
  const connection = await instance.connect();
  const columns = [];
  for (let i = 1; i <= k_columns; ++i) columns.push(`'f${i}': 'VARCHAR'`);
  const files = sources().map(quoted).join(', ');
  await connection.run(`
    COPY (
      SELECT f1 AS client, f7 AS period, *
      FROM read_csv([${files}], delim = ';', header = false, quote = '', escape = '',
                    auto_detect = false, null_padding = true, columns = {${columns.join(', ')}})
    ) TO ${quoted(output)} (FORMAT CSV, DELIMITER ';', HEADER false, QUOTE '',
                           PARTITION_BY (client, period), OVERWRITE_OR_IGNORE true)`);
  connection.closeSync();
  instance.closeSync();
}

main().catch((error) => {
  process.stderr.write(`duckdb: ${error.message}\n`);
  process.exit(1);
});
