// Stand-in page until the panel's own build is embedded: shows the product name and the
// last event the shell sent.
const root = document.getElementById("root");
const title = document.createElement("h1");
title.textContent = "Quorvel";
const status = document.createElement("p");
status.id = "status";
status.textContent = "面板加载中";
root.append(title, status);

window.__quorvelEmit = (name, payload) => {
  status.textContent = `${name}: ${JSON.stringify(payload)}`;
};
