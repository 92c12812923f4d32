PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;

CREATE TABLE IF NOT EXISTS local_interactions (
  interaction_id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  source_product TEXT NOT NULL DEFAULT 'cli',
  request_json TEXT NOT NULL,
  response_json TEXT NOT NULL,
  usage_json TEXT NOT NULL DEFAULT '{}',
  content_hash TEXT NOT NULL,
  created_at REAL NOT NULL,
  task_kind TEXT NOT NULL DEFAULT '',
  trajectory_id TEXT NOT NULL DEFAULT '',
  tool_catalog_hash TEXT NOT NULL DEFAULT '',
  cwd TEXT NOT NULL DEFAULT '',
  device TEXT NOT NULL DEFAULT '',
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  schema_version INTEGER NOT NULL DEFAULT 1
);
CREATE UNIQUE INDEX IF NOT EXISTS ix_local_content ON local_interactions (content_hash);
CREATE INDEX IF NOT EXISTS ix_local_kind ON local_interactions (task_kind, created_at);
CREATE INDEX IF NOT EXISTS ix_local_traj ON local_interactions (trajectory_id);

-- Thousands of calls offer the same tools, so a catalogue is stored once.
CREATE TABLE IF NOT EXISTS local_tool_catalogs (
  tool_catalog_hash TEXT PRIMARY KEY,
  tools_json TEXT NOT NULL,
  created_at REAL NOT NULL
);
