// The login page of nimbo-server. It is served at /login and in place of
// any page asked for without a session; once logged in, the browser goes to
// the address it was opened at (a deep link) or to /login's `next`. The
// server checks that address again (a path of its own only).
'use strict';

function nextAddress() {
  if (location.pathname === '/login') {
    return new URLSearchParams(location.search).get('next') || '/';
  }
  return location.pathname + location.search;
}

function show(text, isError) {
  const el = document.getElementById('message');
  el.textContent = text;
  el.classList.toggle('error', isError);
}

document.addEventListener('DOMContentLoaded', () => {
  const form = document.getElementById('login');
  document.getElementById('next').value = nextAddress();
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    show('Logging in…', false);
    const body = {
      name: document.getElementById('name').value,
      password: document.getElementById('password').value,
      next: nextAddress(),
    };
    let response;
    try {
      response = await fetch('/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        credentials: 'same-origin',
      });
    } catch (e) {
      show('The server cannot be reached.', true);
      return;
    }
    if (response.ok) {
      const answer = await response.json();
      location.replace(answer.next);
      return;
    }
    const text = (await response.text()).trim();
    const wait = response.headers.get('Retry-After');
    show(wait ? text + ' (' + wait + ' s)' : text, true);
  });
});
