CREATE TABLE IF NOT EXISTS work_items (
  id                TEXT PRIMARY KEY,
  session_id        TEXT NOT NULL,
  objective         TEXT NOT NULL,
  status            TEXT NOT NULL,
  current_revision  INTEGER NOT NULL DEFAULT 0,
  approved_revision INTEGER NOT NULL DEFAULT 0,
  approved_sha      TEXT NOT NULL DEFAULT '',
  workflow_template TEXT NOT NULL DEFAULT '',
  workflow_phase    TEXT NOT NULL DEFAULT '',
  workflow_state    TEXT NOT NULL DEFAULT 'null',
  created_at        REAL NOT NULL,
  updated_at        REAL NOT NULL
);

-- The empty session id stands for the project as a whole.
CREATE TABLE IF NOT EXISTS active_work (
  session_id TEXT PRIMARY KEY,
  work_id    TEXT NOT NULL REFERENCES work_items (id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS revisions (
  work_id     TEXT NOT NULL REFERENCES work_items (id) ON DELETE CASCADE,
  revision    INTEGER NOT NULL,
  content     TEXT NOT NULL,
  content_sha TEXT NOT NULL,
  author      TEXT NOT NULL,
  PRIMARY KEY (work_id, revision)
);

CREATE TABLE IF NOT EXISTS steps (
  work_id         TEXT NOT NULL REFERENCES work_items (id) ON DELETE CASCADE,
  id              TEXT NOT NULL,
  subject         TEXT NOT NULL,
  description     TEXT NOT NULL,
  status          TEXT NOT NULL DEFAULT 'pending',
  progress        INTEGER NOT NULL DEFAULT 0,
  parent_id       TEXT NOT NULL,
  owner_agent_id  TEXT NOT NULL,
  parent_agent_id TEXT NOT NULL,
  metadata        TEXT NOT NULL,
  session_only    INTEGER NOT NULL,
  created_at      REAL NOT NULL,
  updated_at      REAL NOT NULL,
  PRIMARY KEY (work_id, id)
);

CREATE TABLE IF NOT EXISTS step_notes (
  work_id TEXT NOT NULL,
  step_id TEXT NOT NULL,
  text    TEXT NOT NULL,
  at      REAL NOT NULL,
  FOREIGN KEY (work_id, step_id) REFERENCES steps (work_id, id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS step_notes_by_step ON step_notes (work_id, step_id);

CREATE TABLE IF NOT EXISTS dependencies (
  work_id    TEXT NOT NULL,
  step_id    TEXT NOT NULL,
  blocker_id TEXT NOT NULL,
  PRIMARY KEY (work_id, step_id, blocker_id),
  FOREIGN KEY (work_id, step_id) REFERENCES steps (work_id, id) ON DELETE CASCADE,
  FOREIGN KEY (work_id, blocker_id) REFERENCES steps (work_id, id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS events (
  seq     INTEGER PRIMARY KEY,
  work_id TEXT NOT NULL REFERENCES work_items (id) ON DELETE CASCADE,
  type    TEXT NOT NULL,
  detail  TEXT NOT NULL,
  at      REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS events_by_work ON events (work_id);

PRAGMA user_version = 1;
